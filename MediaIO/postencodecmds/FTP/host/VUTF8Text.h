// UTF-16 and UTF-8: the one place where they meet. The conversion is compiled into each
// side that uses it, the module and the reference host alike, rather than taken from the
// host's foundation library: of that library a module needs only what the host contract
// gives (VWLen, VWCopy, VAsciiToUTF16, Encode, Decode, TUQMoveToTrash), so that it loads
// beside a host's own library as well as beside ours. Included by StringUtils.h.
//
// Ill-formed input (an unpaired surrogate, an invalid or overlong UTF-8 sequence, a
// surrogate code point or one past U+10FFFF in UTF-8) is refused: the result is false and
// out is left empty.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "UTF16String.h"

namespace Marigold::StringUtils {

constexpr bool VIsHighSurrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool VIsLowSurrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

inline bool VUTF16ToUTF8(const UTF16String& text, std::string& out) {
    out.clear();
    std::string result;
    result.reserve(text.length());
    const std::size_t count = text.length();
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t code = text[i];
        if (VIsHighSurrogate(code)) {
            if (i + 1 >= count || !VIsLowSurrogate(text[i + 1])) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (VIsLowSurrogate(code)) {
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

inline bool VUTF8ToUTF16(const std::string& text, UTF16String& out) {
    out.clear();
    UTF16String result;
    result.reserve(text.size());
    const std::size_t count = text.size();
    for (std::size_t i = 0; i < count;) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::uint32_t code;
        int continuation;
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
