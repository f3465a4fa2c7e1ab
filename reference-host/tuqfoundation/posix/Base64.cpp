// POSIX implementation only.
// Bytes to text and back: standard base64 with padding. The text never holds the unit
// 0x0000, so it travels as a NUL-terminated text.
#include <nettle/base64.h>

#include <string>

#include "FTP/host/StringUtils.h"

namespace Marigold {

namespace {

std::string EncodeToAscii(const std::vector<std::uint8_t>& bytes) {
    std::string text(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
    if (!bytes.empty()) base64_encode_raw(text.data(), bytes.size(), bytes.data());
    return text;
}

}  // namespace

UTF16String Encode(const std::vector<std::uint8_t>& bytes) {
    const std::string text = EncodeToAscii(bytes);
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

    std::vector<std::uint8_t> bytes(BASE64_DECODE_LENGTH(ascii.size()));
    base64_decode_ctx context;
    base64_decode_init(&context);
    std::size_t length = bytes.size();
    if (!base64_decode_update(&context, &length, bytes.data(), ascii.size(), ascii.data()) ||
        !base64_decode_final(&context))
        return {};
    bytes.resize(length);

    // The decoder is lenient where this form is not (it skips white space and ignores the
    // unused bits of the last digit): only the one text that Encode gives for these bytes
    // is accepted, so that every other text decodes to nothing.
    if (EncodeToAscii(bytes) != ascii) return {};
    return bytes;
}

}  // namespace Marigold
