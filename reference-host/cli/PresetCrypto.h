// The cryptography that seals a preset file, behind one small table of functions that each
// platform's twin implements (posix/PresetCrypto.cpp with nettle, windows/PresetCrypto.cpp
// with CNG), so that a preset sealed on one platform opens on the other:
//   HKDF with HMAC-SHA-256 (RFC 5869), AES-256 in GCM with a 96-bit nonce and a 128-bit tag
//   (NIST SP 800-38D), and the operating system's random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Marigold::Cli::PresetCrypto {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

using VBytes = std::span<const std::uint8_t>;

// HKDF-SHA-256: extract with salt from secret, then expand with info into out (at most
// 255 * 32 bytes). False when the platform's provider failed.
bool Hkdf(VBytes secret, VBytes salt, std::string_view info, std::span<std::uint8_t> out);

// AES-256-GCM: sealed becomes the cipher text of plain followed by the tag; aad is
// authenticated, not enciphered. False when the platform's provider failed.
bool Seal(VBytes key, VBytes nonce, VBytes aad, VBytes plain, std::vector<std::uint8_t>& sealed);

// The reverse: false, with plain empty, when sealed is shorter than a tag, when its tag does
// not match (the key, the nonce, the aad or the text differ from the sealer's) or when the
// provider failed.
bool Open(VBytes key, VBytes nonce, VBytes aad, VBytes sealed, std::vector<std::uint8_t>& plain);

// Fills out from the operating system's random source; false when it failed.
bool Random(std::span<std::uint8_t> out);

}  // namespace Marigold::Cli::PresetCrypto
