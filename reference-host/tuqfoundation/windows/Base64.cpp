// Windows only. The base64 codec through CryptoAPI's string conversions.
#include <windows.h>
#include <wincrypt.h>

#include "../VBase64Codec.h"

namespace Marigold::Base64Codec {

namespace {
constexpr DWORD kForm = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
}  // namespace

std::string EncodeAscii(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return {};
    DWORD length = 0;
    const auto size = static_cast<DWORD>(bytes.size());
    // Without a buffer the call only reports the size needed, terminating NUL included; the second
    // call sets length to the characters written, NUL left out.
    if (!CryptBinaryToStringA(bytes.data(), size, kForm, nullptr, &length) || length == 0) return {};
    std::string text(length, '\0');
    if (!CryptBinaryToStringA(bytes.data(), size, kForm, text.data(), &length)) return {};
    text.resize(length);  // without the NUL
    return text;
}

bool DecodeAscii(const std::string& text, std::vector<std::uint8_t>& bytes) {
    DWORD length = 0;
    const auto size = static_cast<DWORD>(text.size());
    // The same two steps as in EncodeAscii: this call checks the text and gives the size for the
    // buffer, and a text that is not base64 already fails here, before bytes is touched.
    if (!CryptStringToBinaryA(text.data(), size, CRYPT_STRING_BASE64, nullptr, &length, nullptr, nullptr)) return false;
    bytes.assign(length, 0);
    if (!CryptStringToBinaryA(text.data(), size, CRYPT_STRING_BASE64, bytes.data(), &length, nullptr, nullptr))
        return false;
    bytes.resize(length);
    return true;
}

}  // namespace Marigold::Base64Codec
