// The host foundation library (tuqfoundation): text helpers, the byte/text encoding of
// stored texts, and the desktop trash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "UTF16String.h"
#include "VUTF8Text.h"

namespace Marigold {

namespace StringUtils {
// UTF-16 units as bytes, low byte first (UTF-16LE), and back: the one conversion of the
// saved block, the stored texts, the cipher's buffers and the properties' value bytes.
// Each writes 2 * count bytes or count units, whatever the machine's byte order.
inline void VUnitsToBytesLE(const VUnit* units, std::size_t count, std::uint8_t* bytes) {
    for (std::size_t i = 0; i < count; ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(units[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(units[i] >> 8);
    }
}
inline void VBytesToUnitsLE(const std::uint8_t* bytes, std::size_t count, VUnit* units) {
    for (std::size_t i = 0; i < count; ++i) units[i] = static_cast<VUnit>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
}
// Number of units before the NUL.
std::size_t VWLen(const VUnit* text);
std::size_t VWLen(const unsigned short* text);
// Copies source and its NUL into destination. A limit of 0 means "no limit": the whole
// text and its NUL are copied, and the caller has sized the destination for that.
// A non-zero limit copies at most limit - 1 units and always terminates.
void VWCopy(VUnit* destination, const VUnit* source, std::size_t limit);
void VWCopy(unsigned short* destination, const unsigned short* source, std::size_t limit);
// ASCII text to UTF-16; bytes outside ASCII become U+FFFD.
UTF16String VAsciiToUTF16(const char* text);
// VUTF16ToUTF8 and VUTF8ToUTF16, which every side compiles in: VUTF8Text.h.
}  // namespace StringUtils

// Bytes to text and back. Decode(Encode(b)) == b, Encode never yields a 0x0000 unit, and
// Decode of a text that Encode did not make yields an empty vector.
UTF16String Encode(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> Decode(const UTF16String& text);

namespace PathUtilities {
// Moves the file to the desktop trash. A file that cannot be trashed stays where it is:
// it is never deleted instead. True when the file went to the trash.
bool TUQMoveToTrash(const UTF16String& path);
}  // namespace PathUtilities

}  // namespace Marigold
