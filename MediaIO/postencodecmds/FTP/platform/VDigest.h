// The SHA-256 digest, over pieces of data one after the other. Generic code only:
// platform/posix/ computes it with nettle, platform/windows/ with CNG (bcrypt).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace Marigold {

inline constexpr std::size_t kSha256Size = 32;

// The digest of the pieces joined; false when the platform's provider failed.
bool VSha256(std::initializer_list<std::string_view> pieces, std::uint8_t (&digest)[kSha256Size]);

}  // namespace Marigold
