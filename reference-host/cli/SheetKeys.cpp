/*
 * Looks up rows of the host's key table, compares that table with the sheet a module built, and
 * turns values into the bytes the vault takes. The comparison only reports differences as lines of
 * text; it changes neither side.
 */
#include "SheetKeys.h"

#include "FTP/host/StringUtils.h"

namespace Marigold::Cli {

namespace {

bool KindFits(VKeyType type, VPropertyKind kind) {
    switch (type) {
    case VKeyType::Text:
        return kind == VPropertyKind::Text;
    case VKeyType::Integer:
        return kind == VPropertyKind::Integer;
    case VKeyType::Flag:
        return kind == VPropertyKind::Boolean;
    case VKeyType::Button:
        return kind == VPropertyKind::Button;
    }
    return false;
}

}  // namespace

const VSheetKey* VFindSheetKey(std::uint32_t id) {
    for (const VSheetKey& key : kSheetKeys)
        if (key.id == id) return &key;
    return nullptr;
}

// Goes from the table to the sheet, so a property the table lacks is not reported. Apart from a
// missing property, one key can yield several lines.
std::vector<std::string> VSheetKeyDrift(const std::vector<VSheetFact>& sheet, std::span<const VSheetKey> keys) {
    std::vector<std::string> drift;
    for (const VSheetKey& key : keys) {
        const std::string name = "property " + std::to_string(key.id);
        const VSheetFact* fact = nullptr;
        for (const VSheetFact& candidate : sheet)
            if (candidate.id == key.id) fact = &candidate;
        if (fact == nullptr) {
            drift.push_back(name + ": the module's sheet has no such property");
            continue;
        }
        if (!KindFits(key.type, fact->kind)) drift.push_back(name + ": the module's sheet has it of another kind");
        // The sheet's limits are optionals: one that was not read equals no number, so it counts
        // as another range.
        if (key.type == VKeyType::Integer && (fact->minimum != key.minimum || fact->maximum != key.maximum))
            drift.push_back(name + ": the module's sheet gives it another range than " + std::to_string(key.minimum) +
                            ".." + std::to_string(key.maximum));
        if (key.inPreset && key.type == VKeyType::Text && fact->mark == 0)
            drift.push_back(name + ": a preset keeps it, but the module's sheet does not mark it a hidden copy");
    }
    return drift;
}

std::vector<std::uint8_t> VValueBytes(const VValue& value) {
    std::vector<std::uint8_t> bytes;
    if (const auto* number = std::get_if<std::int32_t>(&value)) {
        // Lowest byte first: 990 is 0x03DE and gives DE 03 00 00. The unsigned copy keeps a
        // negative number's two's complement bits.
        const auto bits = static_cast<std::uint32_t>(*number);
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
    } else if (const auto* flag = std::get_if<bool>(&value)) {
        bytes.push_back(*flag ? 1 : 0);
    } else {
        const UTF16String& text = std::get<UTF16String>(value);
        // Two bytes a unit, so an empty text yields none.
        bytes.assign(text.length() * 2, 0);
        StringUtils::VUnitsToBytesLE(text.c_str(), text.length(), bytes.data());
    }
    return bytes;
}

}  // namespace Marigold::Cli
