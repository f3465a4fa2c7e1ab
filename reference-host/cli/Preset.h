// Presets: what the host keeps with an encoding preset for the FTP command. A preset
// holds the port, the retries and the trash setting, and the four hidden copies of the
// text settings (their stored, enciphered form), never a visible text: so the clear
// password cannot reach a preset file. Its text is JSON:
//   {"format": 1, "keycheck": "<32 lowercase hex digits>",
//    "properties": {"5501": 21, "5505": 1, "5507": false,
//                   "5522": "...", "5524": "...", "5525": "...", "5526": "..."}}
// The key check is the module's one-way fingerprint of the passphrase the copies were
// enciphered under; a preset written before there was one has none.
// Parsing and formatting are pure functions of the text, so they can be fuzzed alone.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SheetKeys.h"

namespace Marigold::Cli {

inline constexpr int kPresetFormat = 1;

// The identifiers a preset may hold, in the order in which they are applied (the vault's):
// the rows of kSheetKeys that a preset keeps.
inline constexpr auto kPresetIDs = [] {
    constexpr std::size_t count = [] {
        std::size_t n = 0;
        for (const VSheetKey& key : kSheetKeys) n += key.inPreset ? 1 : 0;
        return n;
    }();
    std::array<std::uint32_t, count> ids{};
    std::size_t at = 0;
    for (const VSheetKey& key : kSheetKeys)
        if (key.inPreset) ids[at++] = key.id;
    return ids;
}();

// The values of a preset, each identifier at most once, in the order of kPresetIDs. A
// preset may leave identifiers out; loading it then leaves those properties as they are.
struct VPreset {
    std::vector<VValueChange> values;
    std::string keyCheck;  // 32 lowercase hex digits, or empty: the preset has none
};

// The key check as a preset writes it: kKeyCheckSize bytes as lowercase hex.
std::string VKeyCheckText(const std::uint8_t* check);

struct VPresetParse {
    std::optional<VPreset> preset;  // set when the text is a valid preset
    std::string error;              // otherwise: one line that says what is wrong
};

// Turns a preset's text into its values. Refused, with a message: text that is not JSON,
// a name given twice in one object (at any depth), a top level that is not an object,
// a "keycheck" that is not 32 lowercase hex digits, a missing or other format number, a missing
// "properties" object, an identifier that a preset does not hold, a value of the wrong
// type (the port and the retries are integers, the flag a boolean, the copies strings),
// a port or retries outside the sheet's range, and a copy that is not well-formed
// Unicode or holds a NUL.
VPresetParse VParsePreset(std::string_view text);

// The JSON text of a preset, ending with a line end. Empty when a copy's text is not
// well-formed UTF-16 (then it cannot be written as JSON).
std::string VFormatPreset(const VPreset& preset);

}  // namespace Marigold::Cli
