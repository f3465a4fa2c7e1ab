#include "Preset.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "FTP/host/IVStoredTextKey.h"
#include "FTP/host/StringUtils.h"

namespace Marigold::Cli {

namespace {

using nlohmann::json;

// Presets are a few hundred bytes; anything near this is not one, and refusing it early
// keeps a hostile file from costing much memory.
constexpr std::size_t kPresetMaximumSize = 1 << 20;

const VSheetKey* FindEntry(std::string_view key) {
    // The key must be the identifier exactly as written by VFormatPreset: digits only,
    // no sign, no leading zero, no spaces.
    if (key.empty() || key.size() > 10 || key[0] == '0') return nullptr;
    if (!std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) return nullptr;
    std::uint32_t id = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), id);
    if (error != std::errc() || end != key.data() + key.size()) return nullptr;
    const VSheetKey* entry = VFindSheetKey(id);
    return entry != nullptr && entry->inPreset ? entry : nullptr;
}

VPresetParse Refuse(std::string message) {
    VPresetParse result;
    result.error = std::move(message);
    return result;
}

std::string Quoted(std::string_view key) {
    // Keys come from the file; dump() escapes whatever they hold, so the message stays one line.
    return json(std::string(key)).dump(-1, ' ', true, json::error_handler_t::replace);
}

}  // namespace

std::string VKeyCheckText(const std::uint8_t* check) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::uint32_t i = 0; i < kKeyCheckSize; ++i) {
        text.push_back(kDigits[check[i] >> 4]);
        text.push_back(kDigits[check[i] & 0xF]);
    }
    return text;
}

VPresetParse VParsePreset(std::string_view text) {
    if (text.size() > kPresetMaximumSize) return Refuse("the preset is larger than any preset (over 1 MiB)");

    // The JSON library keeps the last of two equal names; a preset that says two things
    // about one setting (or its format) is refused instead of taking either.
    std::vector<std::set<std::string>> names;
    std::string duplicate;
    const json::parser_callback_t noteNames = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
            names.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            if (!names.empty()) names.pop_back();
        } else if (event == json::parse_event_t::key && !names.empty() && parsed.is_string()) {
            if (!names.back().insert(parsed.get<std::string>()).second && duplicate.empty())
                duplicate = parsed.get<std::string>();
        }
        return true;
    };
    json document;
    try {
        document = json::parse(text.begin(), text.end(), noteNames);
    } catch (const json::parse_error& error) {
        return Refuse("the preset is not valid JSON (at byte " + std::to_string(error.byte) + ")");
    } catch (const json::out_of_range&) {
        // A number beyond what a double holds (1e999) is refused by the parser this way.
        return Refuse("the preset holds a number out of any range");
    }
    if (!duplicate.empty()) return Refuse("the preset names " + Quoted(duplicate) + " more than once in one object");
    if (!document.is_object()) return Refuse("the preset is not a JSON object");

    const auto format = document.find("format");
    if (format == document.end()) return Refuse("the preset has no \"format\"");
    if (!format->is_number_integer() || format->get<std::int64_t>() != kPresetFormat)
        return Refuse("the preset's \"format\" is not " + std::to_string(kPresetFormat));

    std::string keyCheck;
    if (const auto check = document.find("keycheck"); check != document.end()) {
        const bool hex =
            check->is_string() && check->get_ref<const std::string&>().size() == 2 * kKeyCheckSize &&
            check->get_ref<const std::string&>().find_first_not_of("0123456789abcdef") == std::string::npos;
        if (!hex)
            return Refuse("the preset's \"keycheck\" is not " + std::to_string(2 * kKeyCheckSize) +
                          " lowercase hexadecimal digits");
        keyCheck = check->get<std::string>();
    }

    const auto properties = document.find("properties");
    if (properties == document.end()) return Refuse("the preset has no \"properties\"");
    if (!properties->is_object()) return Refuse("the preset's \"properties\" is not an object");

    std::map<std::uint32_t, VValue> values;
    for (const auto& [key, value] : properties->items()) {
        const VSheetKey* entry = FindEntry(key);
        if (entry == nullptr) return Refuse("the preset holds " + Quoted(key) + ", which is not a preset property");
        const std::string name = "property " + key;
        switch (entry->type) {
        case VKeyType::Integer: {
            // A JSON number with a fraction or an exponent is not an integer, even 21.0.
            if (!value.is_number_integer()) return Refuse(name + " is not an integer");
            const bool fits = value.is_number_unsigned() ? value.get<std::uint64_t>() <= std::uint64_t(entry->maximum)
                                                         : value.get<std::int64_t>() >= entry->minimum &&
                                                               value.get<std::int64_t>() <= entry->maximum;
            if (!fits)
                return Refuse(name + " is out of range " + std::to_string(entry->minimum) + ".." +
                              std::to_string(entry->maximum));
            values[entry->id] = static_cast<std::int32_t>(value.get<std::int64_t>());
            break;
        }
        case VKeyType::Flag:
            if (!value.is_boolean()) return Refuse(name + " is not true or false");
            values[entry->id] = value.get<bool>();
            break;
        case VKeyType::Text: {
            if (!value.is_string()) return Refuse(name + " is not a string");
            const std::string& utf8 = value.get_ref<const std::string&>();
            // A text property cannot hold a NUL: every reader would see the text end there.
            if (utf8.find('\0') != std::string::npos) return Refuse(name + " holds a NUL character");
            UTF16String units;
            if (!StringUtils::VUTF8ToUTF16(utf8, units)) return Refuse(name + " is not well-formed UTF-8");
            values[entry->id] = std::move(units);
            break;
        }
        case VKeyType::Button:
            break;  // never kept by a preset
        }
    }

    VPreset preset;
    for (std::uint32_t id : kPresetIDs) {
        auto found = values.find(id);
        if (found != values.end()) preset.values.push_back({id, std::move(found->second)});
    }
    preset.keyCheck = std::move(keyCheck);
    VPresetParse result;
    result.preset = std::move(preset);
    return result;
}

std::string VFormatPreset(const VPreset& preset) {
    json properties = json::object();
    for (const VValueChange& change : preset.values) {
        const std::string key = std::to_string(change.id);
        if (const auto* number = std::get_if<std::int32_t>(&change.value)) {
            properties[key] = *number;
        } else if (const auto* flag = std::get_if<bool>(&change.value)) {
            properties[key] = *flag;
        } else {
            std::string utf8;
            if (!StringUtils::VUTF16ToUTF8(std::get<UTF16String>(change.value), utf8)) return std::string();
            properties[key] = std::move(utf8);
        }
    }
    json document = {{"format", kPresetFormat}, {"properties", std::move(properties)}};
    if (!preset.keyCheck.empty()) document["keycheck"] = preset.keyCheck;
    return document.dump(2) + "\n";
}

}  // namespace Marigold::Cli
