// Reading the command and its property sheet for display and presets, and setting values
// through the vault, the way a host's sheet does it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Delivery.h"
#include "FTP/boundary/IVPostEncodeCmd.h"
#include "Preset.h"
#include "SheetKeys.h"

namespace Marigold::Cli {

struct VPropertyView {
    std::uint32_t id = 0;
    std::uint32_t parent = 0;
    VPropertyKind kind = VPropertyKind::Group;
    UTF16String name;
    UTF16String description;
    // Texts, integers and booleans have a value and a default; groups and buttons none.
    std::optional<VValue> value;
    std::optional<VValue> defaultValue;
    std::optional<std::int32_t> minimum;
    std::optional<std::int32_t> maximum;
    std::uint32_t attribute = 0;  // 0: none set
    std::uint32_t mark = 0;       // 0: none set
};

// A setting that the command offers beyond its property sheet, as `show` lists it: the
// key that `set` takes, its value as text, and what it is.
struct VDeliverySetting {
    std::string key;
    std::string value;
    std::string label;
    std::uint32_t kind = 0;  // a VDeliveryKind: an integer's value is a number in JSON
};

struct VCommandView {
    UTF16String name;
    UTF16String description;
    std::uint32_t commandID = 0;
    std::uint32_t state = 0;
    std::vector<VPropertyView> properties;  // in vault order
    // The delivery settings: those of an interface of our own on the command, beside the
    // sheet; none from a module without it (VReadDeliverySettings).
    std::vector<VDeliverySetting> delivery;
};

// What stands in the view for a secret text that is not empty.
inline constexpr char16_t kMaskedText[] = u"********";

// The command and every property of its vault. A secret text (the password field, known
// by its identifier or the attribute that marks it, and the password's hidden copy) is
// read only for its length and appears as kMaskedText, so neither the clear password nor
// its stored text enters the view.
VCommandView VReadCommand(IVPostEncodeCmd& command, IVPropertyVault& vault);

// The delivery settings the command offers beside its sheet, in the order it gives them.
// They come through an interface of our own on the command (IVDeliverySettings, asked for
// by QueryInterface, see Delivery.h); a module without it has none. `show` lists them in a
// section of their own and `show --json` in its member "delivery".
std::vector<VDeliverySetting> VReadDeliverySettings(IVPostEncodeCmd& command);

// The values a preset keeps, read from the vault. Empty optional when one of them is
// missing or not of its kind.
std::optional<VPreset> VReadPreset(IVPropertyVault& vault);

// Sets each value through the vault, in order, so the module's change handler does the
// rest. Stops at the first refusal; then failed names the identifier and code.
bool VApplyValues(IVPropertyVault& vault, const std::vector<VValueChange>& changes, std::string& failed);

const char* VKindName(VPropertyKind kind);

}  // namespace Marigold::Cli
