// Windows implementation only. Bytes to text and back: standard base64 with padding,
// through CryptoAPI's string conversions. The text never holds the unit 0x0000, so it
// travels as a NUL-terminated text.
#include <windows.h>
#include <wincrypt.h>

#include <string>

#include "FTP/host/StringUtils.h"

namespace Marigold {

namespace {

constexpr DWORD kForm = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;

std::string EncodeToAscii(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return {};
    DWORD length = 0;
    const auto size = static_cast<DWORD>(bytes.size());
    if (!CryptBinaryToStringA(bytes.data(), size, kForm, nullptr, &length) || length == 0) return {};
    std::string text(length, '\0');
    if (!CryptBinaryToStringA(bytes.data(), size, kForm, text.data(), &length)) return {};
    text.resize(length);  // without the NUL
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
    if (ascii.empty()) return {};

    DWORD length = 0;
    const auto size = static_cast<DWORD>(ascii.size());
    if (!CryptStringToBinaryA(ascii.data(), size, CRYPT_STRING_BASE64, nullptr, &length, nullptr, nullptr))
        return {};
    std::vector<std::uint8_t> bytes(length);
    if (!CryptStringToBinaryA(ascii.data(), size, CRYPT_STRING_BASE64, bytes.data(), &length, nullptr, nullptr))
        return {};
    bytes.resize(length);

    // The decoder is lenient where this form is not (it skips white space and ignores the
    // unused bits of the last digit): only the one text that Encode gives for these bytes
    // is accepted, so that every other text decodes to nothing.
    if (EncodeToAscii(bytes) != ascii) return {};
    return bytes;
}

}  // namespace Marigold
