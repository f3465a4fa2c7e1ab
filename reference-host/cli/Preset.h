// Presets: what the host keeps with an encoding preset for the FTP command. A preset
// holds the port, the retries and the trash setting, and the four hidden copies of the
// text settings (their stored, enciphered form), never a visible text: so the clear
// password cannot reach a preset file.
//
// A preset file is sealed (format 2): its properties are enciphered and authenticated under
// a key of its own, derived from the module's preset secret (host/IVPresetSecret.h, a digest
// of the passphrase) and a random salt of the file's:
//   {"format": 2, "salt": "<32 hex digits>", "keycheck": "<32 hex digits>",
//    "nonce": "<24 hex digits>", "sealed": "<hex digits>"}
//   key (32 bytes) | keycheck (16 bytes) = HKDF-SHA-256(secret, salt, "postencode-host preset 2")
//   sealed = AES-256-GCM(key, nonce, aad, the properties' JSON text), its 16-byte tag last
//   aad = "postencode-host preset 2", a byte 0, salt, keycheck, nonce
// The keycheck tells a preset of another passphrase from a damaged one before the tag is
// checked; being salted, it names no passphrase across files. The properties' text is the
// object an unsealed preset holds:
//   {"5501": 21, "5505": 1, "5507": false, "5522": "...", "5524": "...", "5525": "...", "5526": "...",
//    "delivery": {"publish": "rename", "verify": "digest", "retry-wait": "2", ...}}
// ("delivery" only when the command has delivery settings: they travel sealed with the rest.)
// Presets written before there were sealed ones (format 1) hold that object in the clear,
// beside the module's unsalted key check:
//   {"format": 1, "keycheck": "<32 lowercase hex digits>", "properties": {...}}
// They are still read; they protect nothing against whoever holds them.
//
// Parsing, sealing and opening are pure functions of the text (and of the secret), so they
// can be fuzzed alone.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Delivery.h"
#include "SheetKeys.h"

namespace Marigold::Cli {

inline constexpr int kSealedPresetFormat = 2;
inline constexpr int kUnsealedPresetFormat = 1;
inline constexpr std::size_t kPresetSaltSize = 16;
inline constexpr std::size_t kPresetCheckSize = 16;
inline constexpr std::size_t kPresetNonceSize = 12;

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
    // The delivery settings as text, in the module's order; a preset may leave them out.
    std::vector<VDeliveryChange> delivery;
    std::string keyCheck;  // an unsealed preset's: 32 lowercase hex digits, or empty (it has none)
};

// A sealed preset as its file holds it, not yet opened.
struct VSealedPreset {
    std::array<std::uint8_t, kPresetSaltSize> salt{};
    std::array<std::uint8_t, kPresetCheckSize> check{};
    std::array<std::uint8_t, kPresetNonceSize> nonce{};
    std::vector<std::uint8_t> sealed;  // the cipher text, then the tag
};

// The module's key check as an unsealed preset writes it: kKeyCheckSize bytes as lowercase hex.
std::string VKeyCheckText(const std::uint8_t* check);

struct VPresetParse {
    std::optional<VPreset> preset;        // an unsealed preset that is valid
    std::optional<VSealedPreset> sealed;  // a sealed one, well-formed outside
    std::string error;                    // otherwise: one line that says what is wrong
};

// Reads a preset file's text. Refused, with a message: text that is not JSON, a name given
// twice in one object (at any depth), a top level that is not an object, a missing or other
// format number, a member a preset of that format does not hold, and for a sealed preset a
// salt, keycheck, nonce or sealed text that is not lowercase hex digits of its size. For an
// unsealed one the properties are read as VParsePresetProperties reads them, and a
// "keycheck" must be 32 lowercase hex digits.
VPresetParse VParsePreset(std::string_view text);

// Reads the properties' JSON object. Refused: text that is not a JSON object, a name given
// twice, an identifier that a preset does not hold, a value of the wrong type (the port and
// the retries are integers, the flag a boolean, the copies strings), a port or retries
// outside the sheet's range, and a copy that is not well-formed Unicode, holds a NUL or is
// no stored text at all (its text decodes to no bytes). Its member "delivery", when there,
// holds delivery settings' keys with their values as strings (what each takes is the
// module's to judge, at load).
VPresetParse VParsePresetProperties(std::string_view text);

enum class VPresetOpening {
    Opened,           // authentic: the properties are in preset (or, when they are malformed, error says why)
    OtherPassphrase,  // its keycheck is not the one of this secret
    Damaged,          // the keycheck matches, the seal does not: the file was changed
    Failed,           // the platform's cryptography failed
};
struct VPresetOpen {
    VPresetOpening opening = VPresetOpening::Failed;
    VPresetParse parse;
};

// Opens a sealed preset with the module's preset secret.
VPresetOpen VOpenPreset(const VSealedPreset& sealed, std::span<const std::uint8_t> secret);

// The text of the sealed preset file of preset's values (its keyCheck is not kept), ending
// with a line end, under the given salt and nonce. Empty when a copy's text is not
// well-formed UTF-16 or the cryptography failed.
std::string VSealPreset(const VPreset& preset, std::span<const std::uint8_t> secret,
                        std::span<const std::uint8_t, kPresetSaltSize> salt,
                        std::span<const std::uint8_t, kPresetNonceSize> nonce);

// The same under a fresh random salt and nonce.
std::string VSealPreset(const VPreset& preset, std::span<const std::uint8_t> secret);

}  // namespace Marigold::Cli
