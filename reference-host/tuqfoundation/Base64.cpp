// Bytes to text and back: standard base64 with padding. The text never holds the unit
// 0x0000, so it travels as a NUL-terminated text.
#include <string>

#include "FTP/host/StringUtils.h"
#include "VBase64Codec.h"

namespace Marigold {

UTF16String Encode(const std::vector<std::uint8_t>& bytes) {
    const std::string text = Base64Codec::EncodeAscii(bytes);
    UTF16String result;
    result.reserve(text.size());
    for (char c : text) result += static_cast<VUnit>(static_cast<unsigned char>(c));
    return result;
}

std::vector<std::uint8_t> Decode(const UTF16String& text) {
    if (text.length() % 4 != 0) return {};
    std::string ascii;
    ascii.reserve(text.length());
    for (std::size_t i = 0; i < text.length(); ++i) {
        // A unit outside ASCII must not be narrowed into a valid digit.
        if (text[i] == 0 || text[i] > 0x7F) return {};
        ascii += static_cast<char>(text[i]);
    }
    if (ascii.empty()) return {};

    std::vector<std::uint8_t> bytes;
    if (!Base64Codec::DecodeAscii(ascii, bytes)) return {};
    // Only the one text that Encode gives for these bytes is accepted, so that every other
    // text decodes to nothing.
    if (Base64Codec::EncodeAscii(bytes) != ascii) return {};
    return bytes;
}

}  // namespace Marigold
