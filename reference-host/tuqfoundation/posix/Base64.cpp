// POSIX only. The base64 codec over nettle.
#include <nettle/base64.h>

#include "../VBase64Codec.h"

namespace Marigold::Base64Codec {

std::string EncodeAscii(const std::vector<std::uint8_t>& bytes) {
    // The raw length counts the padding but no NUL: 4 bytes give 8 characters.
    std::string text(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
    if (!bytes.empty()) base64_encode_raw(text.data(), bytes.size(), bytes.data());
    return text;
}

bool DecodeAscii(const std::string& text, std::vector<std::uint8_t>& bytes) {
    // An upper bound; the vector is cut below to the length the decoder reports.
    bytes.assign(BASE64_DECODE_LENGTH(text.size()), 0);
    base64_decode_ctx context;
    base64_decode_init(&context);
    std::size_t length = bytes.size();
    // The final call fails when the text ends inside a group, as "AA" without its padding does.
    if (!base64_decode_update(&context, &length, bytes.data(), text.size(), text.data()) ||
        !base64_decode_final(&context))
        return false;
    bytes.resize(length);
    return true;
}

}  // namespace Marigold::Base64Codec
