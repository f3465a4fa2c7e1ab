// What the command-line host knows of the FTP command's property sheet: the published
// identifiers, the names that `set` takes for them, and the ranges that it enforces. The
// sheet itself belongs to the module; the host only drives it.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "FTP/host/UTF16String.h"

namespace Marigold::Cli {

inline constexpr std::uint32_t kServerID = 5500;
inline constexpr std::uint32_t kPortID = 5501;
inline constexpr std::uint32_t kDirectoryID = 5502;
inline constexpr std::uint32_t kUserID = 5503;
inline constexpr std::uint32_t kPasswordID = 5504;
inline constexpr std::uint32_t kRetriesID = 5505;
inline constexpr std::uint32_t kTestButtonID = 5506;
inline constexpr std::uint32_t kRecycleID = 5507;
// The hidden copies: each holds its visible text as stored (enciphered) text.
inline constexpr std::uint32_t kServerCopyID = 5522;
inline constexpr std::uint32_t kDirectoryCopyID = 5524;
inline constexpr std::uint32_t kUserCopyID = 5525;
inline constexpr std::uint32_t kPasswordCopyID = 5526;

// The attribute that marks a text the host must never show: the password field.
inline constexpr std::uint32_t kSecretAttribute = 24;
// What the button's action yields when the connection was verified.
inline constexpr std::uint32_t kButtonVerified = 0x118;

inline constexpr std::int32_t kPortMinimum = 0;
inline constexpr std::int32_t kPortMaximum = 65535;
inline constexpr std::int32_t kRetriesMinimum = 0;
inline constexpr std::int32_t kRetriesMaximum = 20;

// A value as the host sets it on a property: an integer, a flag or a text.
using VValue = std::variant<std::int32_t, bool, UTF16String>;

struct VValueChange {
    std::uint32_t id;
    VValue value;
};

// The property's value bytes for the vault: 4 bytes little-endian, 1 byte, or the text's
// UTF-16LE units without the NUL.
std::vector<std::uint8_t> VValueBytes(const VValue& value);

}  // namespace Marigold::Cli
