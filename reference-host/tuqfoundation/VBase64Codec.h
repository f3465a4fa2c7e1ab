// The platform's base64 codec under the foundation library's Encode and Decode
// (Base64.cpp): posix/Base64.cpp over nettle, windows/Base64.cpp over CryptoAPI.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Marigold::Base64Codec {

// Standard base64 with padding, no line breaks.
std::string EncodeAscii(const std::vector<std::uint8_t>& bytes);
// False when the text is not base64. Either decoder is lenient (white space, the unused
// bits of the last digit); Decode accepts only the canonical text.
bool DecodeAscii(const std::string& text, std::vector<std::uint8_t>& bytes);

}  // namespace Marigold::Base64Codec
