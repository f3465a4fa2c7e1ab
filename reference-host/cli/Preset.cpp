#include "Preset.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "FTP/host/IVStoredTextKey.h"
#include "FTP/host/StringUtils.h"
#include "FTP/settings/VDeliveryBlock.h"
#include "PresetCrypto.h"

namespace Marigold::Cli {

namespace {

using nlohmann::json;

// Presets are a few hundred bytes; anything near this is not one, and refusing it early
// keeps a hostile file from costing much memory.
constexpr std::size_t kPresetMaximumSize = 1 << 20;

// The member of the properties' object that holds the delivery settings (no identifier).
constexpr std::string_view kDeliveryMember = "delivery";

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

// What both the key and the additional data of a sealed preset are bound to.
constexpr std::string_view kSealLabel = "postencode-host preset 2";

bool IsLowerHex(const std::string& text) { return text.find_first_not_of("0123456789abcdef") == std::string::npos; }

std::string HexText(std::span<const std::uint8_t> bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes.size());
    for (const std::uint8_t byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0xF]);
    }
    return text;
}

// Lowercase hex digits, two for each byte (IsLowerHex first).
std::vector<std::uint8_t> HexBytes(const std::string& text) {
    const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::vector<std::uint8_t> bytes(text.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(digit(text[2 * i]) << 4 | digit(text[2 * i + 1]));
    return bytes;
}

// Parses the text as JSON, refusing a name given twice in one object: the JSON library keeps
// the last of two equal names, and a preset that says two things about one setting (or its
// format) is refused instead of taking either.
std::optional<json> ParseJson(std::string_view text, const std::string& what, std::string& error) {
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
    } catch (const json::parse_error& failure) {
        error = what + " is not valid JSON (at byte " + std::to_string(failure.byte) + ")";
        return std::nullopt;
    } catch (const json::out_of_range&) {
        // A number beyond what a double holds (1e999) is refused by the parser this way.
        error = what + " holds a number out of any range";
        return std::nullopt;
    }
    if (!duplicate.empty()) {
        error = what + " names " + Quoted(duplicate) + " more than once in one object";
        return std::nullopt;
    }
    return document;
}

// The properties object of a preset, sealed or not.
VPresetParse ReadProperties(const json& properties) {
    std::map<std::uint32_t, VValue> values;
    VPreset preset;
    for (const auto& [key, value] : properties.items()) {
        if (key == kDeliveryMember) {
            // The delivery settings as text; what each takes is the module's to judge, at load.
            if (!value.is_object()) return Refuse("the preset's \"delivery\" is not an object");
            for (const auto& [name, setting] : value.items()) {
                if (!VIsDeliveryKey(name))
                    return Refuse("the preset's \"delivery\" holds " + Quoted(name) + ", no key");
                if (!setting.is_string() || !VIsDeliveryValueText(setting.get_ref<const std::string&>()))
                    return Refuse("the preset's delivery setting " + name + " is not a word or number as a string");
                preset.delivery.emplace_back(name, setting.get<std::string>());
            }
            continue;
        }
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
            // Even an empty setting's copy holds a byte; a copy of none would empty the field
            // without having been written by any module.
            if (Decode(units).empty()) return Refuse(name + " is no stored text (it decodes to no bytes)");
            values[entry->id] = std::move(units);
            break;
        }
        case VKeyType::Button:
            break;  // never kept by a preset
        }
    }

    for (std::uint32_t id : kPresetIDs) {
        auto found = values.find(id);
        if (found != values.end()) preset.values.push_back({id, std::move(found->second)});
    }
    VPresetParse result;
    result.preset = std::move(preset);
    return result;
}

// The members of a sealed preset that are hex digits of a fixed size, into their bytes.
template <std::size_t kSize>
bool ReadHexMember(const json& document, const char* member, std::array<std::uint8_t, kSize>& bytes,
                   std::string& error) {
    const auto found = document.find(member);
    if (found == document.end()) {
        error = std::string("the preset has no \"") + member + "\"";
        return false;
    }
    if (!found->is_string() || found->get_ref<const std::string&>().size() != 2 * kSize ||
        !IsLowerHex(found->get_ref<const std::string&>())) {
        error = std::string("the preset's \"") + member + "\" is not " + std::to_string(2 * kSize) +
                " lowercase hexadecimal digits";
        return false;
    }
    const std::vector<std::uint8_t> decoded = HexBytes(found->get<std::string>());
    std::copy(decoded.begin(), decoded.end(), bytes.begin());
    return true;
}

// The key and the keycheck of one salt.
struct VSealKeys {
    std::array<std::uint8_t, PresetCrypto::kKeySize> key{};
    std::array<std::uint8_t, kPresetCheckSize> check{};
};
bool DeriveKeys(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt, VSealKeys& keys) {
    std::array<std::uint8_t, PresetCrypto::kKeySize + kPresetCheckSize> derived{};
    if (!PresetCrypto::Hkdf(secret, salt, kSealLabel, derived)) return false;
    std::copy(derived.begin(), derived.begin() + PresetCrypto::kKeySize, keys.key.begin());
    std::copy(derived.begin() + PresetCrypto::kKeySize, derived.end(), keys.check.begin());
    std::fill(derived.begin(), derived.end(), std::uint8_t{0});
    return true;
}

std::vector<std::uint8_t> AdditionalData(const VSealedPreset& sealed) {
    std::vector<std::uint8_t> data(kSealLabel.begin(), kSealLabel.end());
    data.push_back(0);
    data.insert(data.end(), sealed.salt.begin(), sealed.salt.end());
    data.insert(data.end(), sealed.check.begin(), sealed.check.end());
    data.insert(data.end(), sealed.nonce.begin(), sealed.nonce.end());
    return data;
}

// The members each format holds; anything else is refused rather than ignored, since a
// reader that skips it could be made to show or keep what the writer never wrote.
bool OnlyMembers(const json& document, std::initializer_list<std::string_view> members, std::string& error) {
    for (const auto& [name, value] : document.items()) {
        if (std::find(members.begin(), members.end(), name) == members.end()) {
            error = "the preset holds " + Quoted(name) + ", which is not a member of a preset of its format";
            return false;
        }
    }
    return true;
}

}  // namespace

std::string VKeyCheckText(const std::uint8_t* check) { return HexText({check, kKeyCheckSize}); }

VPresetParse VParsePreset(std::string_view text) {
    if (text.size() > kPresetMaximumSize) return Refuse("the preset is larger than any preset (over 1 MiB)");
    std::string error;
    const std::optional<json> document = ParseJson(text, "the preset", error);
    if (!document) return Refuse(error);
    if (!document->is_object()) return Refuse("the preset is not a JSON object");

    const auto format = document->find("format");
    if (format == document->end()) return Refuse("the preset has no \"format\"");
    const bool sealed = format->is_number_integer() && format->get<std::int64_t>() == kSealedPresetFormat;
    const bool unsealed = format->is_number_integer() && format->get<std::int64_t>() == kUnsealedPresetFormat;
    if (!sealed && !unsealed)
        return Refuse("the preset's \"format\" is not " + std::to_string(kSealedPresetFormat) + " (or " +
                      std::to_string(kUnsealedPresetFormat) + ", of older presets)");

    if (sealed) {
        if (!OnlyMembers(*document, {"format", "salt", "keycheck", "nonce", "sealed"}, error)) return Refuse(error);
        VSealedPreset preset;
        if (!ReadHexMember(*document, "salt", preset.salt, error) ||
            !ReadHexMember(*document, "keycheck", preset.check, error) ||
            !ReadHexMember(*document, "nonce", preset.nonce, error))
            return Refuse(error);
        const auto box = document->find("sealed");
        if (box == document->end()) return Refuse("the preset has no \"sealed\"");
        if (!box->is_string() || box->get_ref<const std::string&>().size() % 2 != 0 ||
            box->get_ref<const std::string&>().size() < 2 * PresetCrypto::kTagSize ||
            !IsLowerHex(box->get_ref<const std::string&>()))
            return Refuse("the preset's \"sealed\" is not lowercase hexadecimal digits of a sealed text");
        preset.sealed = HexBytes(box->get<std::string>());
        VPresetParse result;
        result.sealed = std::move(preset);
        return result;
    }

    if (!OnlyMembers(*document, {"format", "keycheck", "properties"}, error)) return Refuse(error);
    std::string keyCheck;
    if (const auto check = document->find("keycheck"); check != document->end()) {
        const bool hex = check->is_string() && check->get_ref<const std::string&>().size() == 2 * kKeyCheckSize &&
                         IsLowerHex(check->get_ref<const std::string&>());
        if (!hex)
            return Refuse("the preset's \"keycheck\" is not " + std::to_string(2 * kKeyCheckSize) +
                          " lowercase hexadecimal digits");
        keyCheck = check->get<std::string>();
    }
    const auto properties = document->find("properties");
    if (properties == document->end()) return Refuse("the preset has no \"properties\"");
    if (!properties->is_object()) return Refuse("the preset's \"properties\" is not an object");
    VPresetParse result = ReadProperties(*properties);
    if (result.preset) result.preset->keyCheck = std::move(keyCheck);
    return result;
}

VPresetParse VParsePresetProperties(std::string_view text) {
    if (text.size() > kPresetMaximumSize) return Refuse("the preset's properties are larger than any (over 1 MiB)");
    std::string error;
    const std::optional<json> properties = ParseJson(text, "the preset's properties", error);
    if (!properties) return Refuse(error);
    if (!properties->is_object()) return Refuse("the preset's properties are not a JSON object");
    return ReadProperties(*properties);
}

VPresetOpen VOpenPreset(const VSealedPreset& sealed, std::span<const std::uint8_t> secret) {
    VPresetOpen open;
    VSealKeys keys;
    if (!DeriveKeys(secret, sealed.salt, keys)) return open;
    // The check is no secret of its own (the file holds it); the tag is compared in
    // constant time by the cryptography.
    if (keys.check != sealed.check) {
        open.opening = VPresetOpening::OtherPassphrase;
        return open;
    }
    std::vector<std::uint8_t> plain;
    const bool opened = PresetCrypto::Open(keys.key, sealed.nonce, AdditionalData(sealed), sealed.sealed, plain);
    std::fill(keys.key.begin(), keys.key.end(), std::uint8_t{0});
    if (!opened) {
        open.opening = VPresetOpening::Damaged;
        return open;
    }
    open.opening = VPresetOpening::Opened;
    open.parse = VParsePresetProperties(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    return open;
}

std::string VSealPreset(const VPreset& preset, std::span<const std::uint8_t> secret,
                        std::span<const std::uint8_t, kPresetSaltSize> salt,
                        std::span<const std::uint8_t, kPresetNonceSize> nonce) {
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
    if (!preset.delivery.empty()) {
        json delivery = json::object();
        for (const auto& [key, value] : preset.delivery) delivery[key] = value;
        properties[kDeliveryMember] = std::move(delivery);
    }
    const std::string plain = properties.dump();

    VSealedPreset sealed;
    std::copy(salt.begin(), salt.end(), sealed.salt.begin());
    std::copy(nonce.begin(), nonce.end(), sealed.nonce.begin());
    VSealKeys keys;
    if (!DeriveKeys(secret, sealed.salt, keys)) return std::string();
    sealed.check = keys.check;
    const bool done =
        PresetCrypto::Seal(keys.key, sealed.nonce, AdditionalData(sealed),
                           std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()), sealed.sealed);
    std::fill(keys.key.begin(), keys.key.end(), std::uint8_t{0});
    if (!done) return std::string();

    // The members in the order a reader meets them: what the key is made from, then the text.
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    document["format"] = kSealedPresetFormat;
    document["salt"] = HexText(sealed.salt);
    document["keycheck"] = HexText(sealed.check);
    document["nonce"] = HexText(sealed.nonce);
    document["sealed"] = HexText(sealed.sealed);
    return document.dump(2) + "\n";
}

std::string VSealPreset(const VPreset& preset, std::span<const std::uint8_t> secret) {
    std::array<std::uint8_t, kPresetSaltSize> salt{};
    std::array<std::uint8_t, kPresetNonceSize> nonce{};
    if (!PresetCrypto::Random(salt) || !PresetCrypto::Random(nonce)) return std::string();
    return VSealPreset(preset, secret, salt, nonce);
}

}  // namespace Marigold::Cli
