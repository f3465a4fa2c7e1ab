/*
 * Turns stored words into the numbers a transfer reads and back, driven by kDeliveryRows. Load
 * starts from the defaults and routes each entry of the block: a known key goes through SetText,
 * which parses it against its row, while an unknown key or a refused word is set aside. Text
 * prefers a set-aside word to the number in effect, and Block writes what Text gives.
 */
#include "VDeliverySettings.h"

#include <charconv>

namespace Marigold {

namespace {

// The place of word among the row's choices, or nothing.
std::optional<std::int32_t> ChoiceOf(const VDeliveryRow& row, std::string_view word) {
    const std::string_view choices(row.choices);
    std::int32_t place = 0;
    std::size_t at = 0;
    for (;;) {
        const std::size_t bar = choices.find('|', at);
        // Whole words are compared, so a prefix never matches: "digest" in "size|digest|off" is
        // the slice from 5 to the bar at 11, place 1.
        if (choices.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at) == word) return place;
        if (bar == std::string_view::npos) return std::nullopt;
        at = bar + 1;
        ++place;
    }
}

// A place past the last word gives empty text.
std::string_view ChoiceAt(const VDeliveryRow& row, std::int32_t place) {
    const std::string_view choices(row.choices);
    std::size_t at = 0;
    for (std::int32_t i = 0; i < place; ++i) {
        const std::size_t bar = choices.find('|', at);
        if (bar == std::string_view::npos) return {};
        at = bar + 1;
    }
    const std::size_t bar = choices.find('|', at);
    return choices.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at);
}

}  // namespace

const VDeliveryRow* VFindDeliveryRow(std::string_view key) {
    for (const VDeliveryRow& row : kDeliveryRows)
        if (key == row.key) return &row;
    return nullptr;
}

std::optional<std::int32_t> VParseDeliveryValue(const VDeliveryRow& row, std::string_view text) {
    switch (row.kind) {
    case kDeliveryChoice:
        return text.empty() ? std::nullopt : ChoiceOf(row, text);
    case kDeliveryInteger: {
        // Decimal digits alone: no sign, no spaces, no leading zero but in "0" itself.
        if (text.empty() || text.size() > 9 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
        for (const char c : text)
            if (c < '0' || c > '9') return std::nullopt;
        std::int32_t value = 0;
        // At most nine digits get here, and 999999999 fits in 32 bits, so the conversion cannot
        // overflow.
        std::from_chars(text.data(), text.data() + text.size(), value);
        if (value < row.minimum || value > row.maximum) return std::nullopt;
        return value;
    }
    }
    return std::nullopt;
}

std::string VDeliveryValueText(const VDeliveryRow& row, std::int32_t value) {
    if (row.kind == kDeliveryChoice) return std::string(ChoiceAt(row, value));
    return std::to_string(value);
}

VDelivery::VDelivery() {
    // values_ has no initializer, so this loop is what fills it, through one row for each setting.
    for (const VDeliveryRow& row : kDeliveryRows) Set(row.setting, row.byDefault);
}

bool VDeliveryValues::SetText(const VDeliveryRow& row, std::string_view text, bool* changed) {
    const std::optional<std::int32_t> value = VParseDeliveryValue(row, text);
    if (!value) return false;
    std::optional<std::string>& kept = kept_[static_cast<std::size_t>(row.setting)];
    // A kept word counts as a change even when the number stays: with an unrecognized verify word
    // stored, the default 0 is in effect, and setting "size" gives 0 again but alters the text to
    // be saved.
    if (changed != nullptr) *changed = kept.has_value() || values_.Value(row.setting) != *value;
    values_.Set(row.setting, *value);
    // Otherwise Text would go on answering the old word.
    kept.reset();
    return true;
}

std::string VDeliveryValues::Text(const VDeliveryRow& row) const {
    if (const auto& kept = kept_[static_cast<std::size_t>(row.setting)]) return *kept;
    return VDeliveryValueText(row, values_.Value(row.setting));
}

void VDeliveryValues::Load(const std::uint8_t* data, std::size_t size) {
    *this = VDeliveryValues();
    std::vector<VDeliveryEntry> entries;
    VReadDeliveryBlock(data, size, entries);
    for (VDeliveryEntry& entry : entries) {
        const VDeliveryRow* row = VFindDeliveryRow(entry.key);
        if (row == nullptr) {
            unknown_.push_back(std::move(entry));
        } else if (!SetText(*row, entry.value)) {
            // A word this module does not take: the default serves, and the word is kept.
            kept_[static_cast<std::size_t>(row->setting)] = std::move(entry.value);
        }
    }
}

std::vector<std::uint8_t> VDeliveryValues::Block() const {
    std::vector<VDeliveryEntry> entries;
    // Every row is written, defaults included, and unknown keys follow, so they may move from
    // their stored place.
    for (const VDeliveryRow& row : kDeliveryRows) entries.push_back({row.key, Text(row)});
    entries.insert(entries.end(), unknown_.begin(), unknown_.end());
    return VWriteDeliveryBlock(entries);
}

}  // namespace Marigold
