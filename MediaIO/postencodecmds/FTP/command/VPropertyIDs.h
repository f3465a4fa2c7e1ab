// The identifiers of the command's property sheet. A hidden copy of a visible text
// property has the visible identifier plus 22 and holds the same value as stored text.
#pragma once

#include <cstdint>

namespace Marigold {

inline constexpr std::uint32_t kPropBasicGroup = 34;
inline constexpr std::uint32_t kPropFTPGroup = 5518;
inline constexpr std::uint32_t kPropServer = 5500;
inline constexpr std::uint32_t kPropPort = 5501;
inline constexpr std::uint32_t kPropRemoteDirectory = 5502;
inline constexpr std::uint32_t kPropUser = 5503;
inline constexpr std::uint32_t kPropPassword = 5504;
inline constexpr std::uint32_t kPropRetries = 5505;
inline constexpr std::uint32_t kPropTestButton = 5506;
inline constexpr std::uint32_t kPropMoveToRecycleBin = 5507;

inline constexpr std::uint32_t kHiddenCopyOffset = 22;
inline constexpr std::uint32_t kPropServerCopy = kPropServer + kHiddenCopyOffset;                    // 5522
inline constexpr std::uint32_t kPropRemoteDirectoryCopy = kPropRemoteDirectory + kHiddenCopyOffset;  // 5524
inline constexpr std::uint32_t kPropUserCopy = kPropUser + kHiddenCopyOffset;                        // 5525
inline constexpr std::uint32_t kPropPasswordCopy = kPropPassword + kHiddenCopyOffset;                // 5526

// What the visible text properties and the retries carry for the host; the password's
// field is shown masked.
inline constexpr std::uint32_t kAttributeVisible = 16;
inline constexpr std::uint32_t kAttributePassword = 24;
// The mark that tells the host a text property is a hidden copy.
inline constexpr std::uint32_t kMarkHiddenCopy = 4;

// The button action's values for the host.
inline constexpr std::uint32_t kButtonNoCommand = 0x20;
inline constexpr std::uint32_t kButtonVerified = 0x118;
inline constexpr std::uint32_t kButtonNotVerified = 0x128;

}  // namespace Marigold
