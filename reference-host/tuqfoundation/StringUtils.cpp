/*
 * Measures and copies zero-terminated strings and converts between ASCII, UTF-8 and UTF-16. The
 * pointer overloads all pass to two shared templates, so both unit types follow the same rules.
 * The two Unicode converters are strict: they empty out first, build into a local string and move
 * it over only at the end, so a false return leaves out empty. The ASCII conversion has no failure
 * result and substitutes a replacement character instead.
 */
#include "FTP/host/StringUtils.h"

namespace Marigold::StringUtils {

namespace {

template <class Unit>
std::size_t Length(const Unit* text) {
    std::size_t length = 0;
    while (text[length] != 0) ++length;
    return length;
}

// limit counts destination units including the closing zero: with limit 5, "abcdefg" becomes
// "abcd" plus the zero. A limit of 0 means no bound, so the destination must then have room for
// the whole source.
template <class Unit>
void Copy(Unit* destination, const Unit* source, std::size_t limit) {
    std::size_t i = 0;
    if (limit == 0) {
        for (; source[i] != 0; ++i) destination[i] = source[i];
    } else {
        for (; i + 1 < limit && source[i] != 0; ++i) destination[i] = source[i];
    }
    destination[i] = 0;
}

bool IsHighSurrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::size_t VWLen(const VUnit* text) { return Length(text); }
std::size_t VWLen(const unsigned short* text) { return Length(text); }
void VWCopy(VUnit* destination, const VUnit* source, std::size_t limit) { Copy(destination, source, limit); }
void VWCopy(unsigned short* destination, const unsigned short* source, std::size_t limit) {
    Copy(destination, source, limit);
}

UTF16String VAsciiToUTF16(const char* text) {
    UTF16String result;
    if (text == nullptr) return result;
    for (; *text != 0; ++text) {
        // Where char is signed, a byte from 0x80 up would be negative and pass the test below as
        // ASCII.
        const auto byte = static_cast<unsigned char>(*text);
        result.append(1, byte < 0x80 ? static_cast<VUnit>(byte) : u'\uFFFD');
    }
    return result;
}

bool VUTF16ToUTF8(const UTF16String& text, std::string& out) {
    out.clear();
    std::string result;
    result.reserve(text.length());
    const std::size_t count = text.length();
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t code = text[i];
        if (IsHighSurrogate(code)) {
            if (i + 1 >= count || !IsLowSurrogate(text[i + 1])) return false;
            // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (IsLowSurrogate(code)) {
            return false;
        }
        if (code < 0x80) {
            result += static_cast<char>(code);
        } else if (code < 0x800) {
            result += static_cast<char>(0xC0 | (code >> 6));
            result += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            result += static_cast<char>(0xE0 | (code >> 12));
            result += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            result += static_cast<char>(0xF0 | (code >> 18));
            result += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            result += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            result += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    out = std::move(result);
    return true;
}

bool VUTF8ToUTF16(const std::string& text, UTF16String& out) {
    out.clear();
    UTF16String result;
    // UTF-16 needs no more units than UTF-8 needs bytes, so this reservation is enough.
    result.reserve(text.size());
    const std::size_t count = text.size();
    for (std::size_t i = 0; i < count;) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::uint32_t code;
        int continuation;
        // The smallest code point that needs this sequence length. C0 80 decodes to 0, below 0x80,
        // and is refused further down.
        std::uint32_t minimum;
        if (lead < 0x80) {
            code = lead, continuation = 0, minimum = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            code = lead & 0x1F, continuation = 1, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            code = lead & 0x0F, continuation = 2, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            code = lead & 0x07, continuation = 3, minimum = 0x10000;
        } else {
            return false;
        }
        // The last continuation byte sits at i + continuation. E2 82 at the end of the text needs
        // index 2 with count 2, so it is refused before the loop reads past the end.
        if (i + static_cast<std::size_t>(continuation) >= count && continuation != 0) return false;
        for (int k = 1; k <= continuation; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogate code points and values past U+10FFFF are ill-formed.
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        if (code >= 0x10000) {
            code -= 0x10000;
            result.append(1, static_cast<VUnit>(0xD800 + (code >> 10)));
            result.append(1, static_cast<VUnit>(0xDC00 + (code & 0x3FF)));
        } else {
            result.append(1, static_cast<VUnit>(code));
        }
        i += 1 + continuation;
    }
    out = std::move(result);
    return true;
}

}  // namespace Marigold::StringUtils
