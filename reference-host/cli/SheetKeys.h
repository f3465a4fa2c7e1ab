// What the command-line host knows of the FTP command's property sheet: the published
// identifiers, the names that `set` takes for them, the ranges that it enforces and what a
// preset keeps, in one table (kSheetKeys). The sheet itself belongs to the module; `show`
// holds the table against the sheet the module built (VSheetKeyDrift), so the two cannot
// part unnoticed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "FTP/host/TUQProperties.h"
#include "FTP/host/UTF16String.h"
#include "Translate.h"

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

enum class VKeyType { Text, Integer, Flag, Button };

// One property the host names. setName: the key `set` takes for it (null: none), with its
// line of help; an integer's range is the sheet's; inPreset: a preset keeps its value.
struct VSheetKey {
    std::uint32_t id;
    VKeyType type;
    std::int32_t minimum;
    std::int32_t maximum;
    const char* setName;
    const char* help;
    bool inPreset;
};

// In the vault's order, which is also the order of `set --help` and of a preset's values.
inline constexpr VSheetKey kSheetKeys[] = {
    // TRANSLATORS: each key's line of set --help keeps the key and its value's name as they
    // are (server=TEXT), then two spaces or more, then the key's text.
    {kServerID, VKeyType::Text, 0, 0, "server", VMark("server=TEXT     host name or address of the FTP server"), false},
    {kServerCopyID, VKeyType::Text, 0, 0, nullptr, nullptr, true},
    {kPortID, VKeyType::Integer, kPortMinimum, kPortMaximum, "port", VMark("port=N          control port, 0..65535"),
     true},
    {kDirectoryID, VKeyType::Text, 0, 0, "dir", VMark("dir=TEXT        remote directory that receives the files"),
     false},
    {kDirectoryCopyID, VKeyType::Text, 0, 0, nullptr, nullptr, true},
    {kUserID, VKeyType::Text, 0, 0, "user", VMark("user=TEXT       login name"), false},
    {kUserCopyID, VKeyType::Text, 0, 0, nullptr, nullptr, true},
    {kPasswordID, VKeyType::Text, 0, 0, nullptr, nullptr, false},  // set through the password options only
    {kPasswordCopyID, VKeyType::Text, 0, 0, nullptr, nullptr, true},
    {kRetriesID, VKeyType::Integer, kRetriesMinimum, kRetriesMaximum, "retries",
     VMark("retries=N       further attempts after a failed upload, 0..20"), true},
    {kRecycleID, VKeyType::Flag, 0, 0, "recycle", VMark("recycle=on|off  move each uploaded local file to the trash"),
     true},
    {kTestButtonID, VKeyType::Button, 0, 0, nullptr, nullptr, false},
};

// The row of an identifier in kSheetKeys, or null.
const VSheetKey* VFindSheetKey(std::uint32_t id);

// What the host reads of a sheet's property to hold its table against it.
struct VSheetFact {
    std::uint32_t id = 0;
    VPropertyKind kind = VPropertyKind::Group;
    std::optional<std::int32_t> minimum;
    std::optional<std::int32_t> maximum;
    std::uint32_t mark = 0;
};

// One line for each way keys and sheet differ: a key naming an identifier the sheet lacks,
// a property of another kind, an integer of another range, a preset's text that is not a
// hidden copy (the sheet gave it no mark). Empty when they agree.
std::vector<std::string> VSheetKeyDrift(const std::vector<VSheetFact>& sheet,
                                        std::span<const VSheetKey> keys = kSheetKeys);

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
