/*
 * Measures, copies and widens zero-terminated text of 16-bit units. The VUnit and unsigned short
 * overloads go through the same two templates, so both unit types behave alike.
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

// The limit counts the terminator: with limit 4, "abcdef" is copied as "abc" and a zero. Limit 0
// means no bound, so the destination must have room for the whole source.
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
        const auto byte = static_cast<unsigned char>(*text);
        // One U+FFFD per byte, so a two-byte UTF-8 character gives two.
        result.append(1, byte < 0x80 ? static_cast<VUnit>(byte) : u'\uFFFD');
    }
    return result;
}

}  // namespace Marigold::StringUtils
