/*
 * Turns a command view into text for the terminal or into JSON, and describes what a set changed.
 * The functions only read the views they are given, so the masking of the password has to happen
 * earlier, when the view is filled. UTF-16 texts are converted to UTF-8 on the way out. The
 * settings list follows the order of the host's key table, while the full sheet, as text or JSON,
 * follows the view's own order.
 */
#include "Show.h"

#include <nlohmann/json.hpp>

#include <string_view>

#include "FTP/host/StringUtils.h"
#include "ModuleHost.h"
#include "TransferView.h"
#include "Translate.h"

namespace Marigold::Cli {

namespace {

using nlohmann::ordered_json;

std::string Utf8(const UTF16String& text) {
    std::string utf8;
    // An ill-formed text becomes this phrase, so one bad property does not stop the rest of the
    // output.
    if (!StringUtils::VUTF16ToUTF8(text, utf8)) return "(not well-formed UTF-16)";
    return utf8;
}

ordered_json JsonValue(const VValue& value) {
    if (const auto* number = std::get_if<std::int32_t>(&value)) return *number;
    if (const auto* flag = std::get_if<bool>(&value)) return *flag;
    return Utf8(std::get<UTF16String>(value));
}

// A value for a person: texts quoted, with control characters escaped, so that what the
// module holds cannot break the lines.
std::string TextValue(const VValue& value) {
    if (const auto* number = std::get_if<std::int32_t>(&value)) return std::to_string(*number);
    if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
    return ordered_json(Utf8(std::get<UTF16String>(value))).dump();
}

std::string OneLine(const UTF16String& text) {
    std::string line = Utf8(text);
    // One space for each control byte: "Port", a line feed and "number" become "Port number".
    // Bytes from 0x80 up are left alone, which keeps multi-byte characters whole; the cast matters
    // where char is signed, as those bytes would be negative and count as below 0x20.
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return line;
}

const VPropertyView* Find(const VCommandView& view, std::uint32_t id) {
    for (const VPropertyView& property : view.properties)
        if (property.id == id) return &property;
    return nullptr;
}

// A setting's value as `set` takes it: a number, on or off, a text shell-quoted.
std::string SetValue(const VValue& value) {
    if (const auto* number = std::get_if<std::int32_t>(&value)) return std::to_string(*number);
    if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "on" : "off";
    return VShellWord(Utf8(std::get<UTF16String>(value)));
}

// "  KEY=VALUE" in a column, and its label beside it.
std::string Entry(const std::string& left, const std::string& label) {
    constexpr std::size_t kColumn = 28;
    const std::string head = "  " + left;
    std::size_t columns = 0;  // one for each character of the UTF-8 text
    // Continuation bytes of UTF-8 have the form 10xxxxxx and are skipped, so "é" counts once
    // although it takes two bytes.
    for (const char c : head) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    // Pads to column 28, but with two spaces at least: "  port=21" is 9 columns and gets 19
    // spaces, while a head of 27 columns gets 2 and its label starts at 29.
    return head + std::string(columns + 2 <= kColumn ? kColumn - columns : 2, ' ') + label + "\n";
}

const char* StateWords(std::uint32_t state) {
    switch (state) {
    case 2:
        return VTr("no connection made yet");
    case 3:
        return VTr("connected");
    case 4:
        return VTr("its last connection closed");
    default:
        return VTr("unknown to this host");
    }
}

std::string AttributeText(std::uint32_t attribute) {
    const char* text = attribute == 16                 ? VTr("attribute {number} (a field to show)")
                       : attribute == kSecretAttribute ? VTr("attribute {number} (a password field, shown masked)")
                                                       : VTr("attribute {number}");
    return VFill(text, {{"number", std::to_string(attribute)}});
}

std::string MarkText(std::uint32_t mark) {
    const char* text = mark == 4
                           ? VTr("mark {number} (the field's enciphered copy, which presets keep; not shown to a user)")
                           : VTr("mark {number}");
    return VFill(text, {{"number", std::to_string(mark)}});
}

// A delivery setting's value as JSON: an integer's as a number, a choice's as its word.
ordered_json DeliveryValue(const VDeliverySetting& setting) {
    const std::string& text = setting.value;
    // Digits only, so a sign or a unit keeps the value a string. stoll throws on an empty text and
    // on overflow; 18 digits stay below its limit of 9223372036854775807, which has 19.
    if (setting.kind == kDeliveryInteger && !text.empty() && text.size() <= 18 &&
        text.find_first_not_of("0123456789") == std::string::npos)
        return std::stoll(text);
    return text;
}

std::string CommandIDText(std::uint32_t identifier) {
    std::string characters;
    // From the highest byte down, so the characters stand in the order of the hexadecimal digits:
    // 0x46545000 gives 'FTP.', the dot standing for the unprintable zero byte.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((identifier >> shift) & 0xFF);
        characters += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return VHexCode(identifier) + " '" + characters + "'";
}

}  // namespace

// Gives the text bare when all its characters pass the test below, else in single quotes. An empty
// text becomes '' so that the word does not vanish from the line, and a text that VPrintable
// altered is quoted too.
std::string VShellWord(const std::string& text) {
    const std::string printable = VPrintable(text);
    bool plain = !printable.empty() && printable == text;
    for (const char c : printable) {
        const auto byte = static_cast<unsigned char>(c);
        const bool safe = byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::string_view("._/:@%+,=-[]").find(c) != std::string_view::npos;
        if (!safe) plain = false;
    }
    if (plain) return printable;
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so each ' closes the quotes, adds an escaped
    // one and opens them again: it's becomes 'it'\''s'.
    for (const char c : printable) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string VFormatSettings(const VCommandView& view) {
    std::string out = OneLine(view.name) + ": " + OneLine(view.description) + "\n";
    for (const VSheetKey& key : kSheetKeys) {
        const VPropertyView* property = Find(view, key.id);
        // Properties without a set key, such as the hidden copies and the test button, are left
        // out. The password has no key either but gets a line of its own, so its identifier is let
        // through.
        if (property == nullptr || (key.setName == nullptr && key.id != kPasswordID)) continue;
        const std::string label = OneLine(property->name);
        if (key.id == kPasswordID) {
            // VReadCommand puts the mask here when there is a password and an empty text when
            // there is none, so emptiness is all that is needed.
            const bool set = property->value && !std::get<UTF16String>(*property->value).empty();
            out += Entry(set ? VTr("password: set") : VTr("password: none"),
                         label + " " + VTr("(--password-stdin, --password-env NAME or --clear-password)"));
            continue;
        }
        if (!property->value) continue;
        std::string note;
        // std::get throws when the variant holds another type, so server and port must have the
        // kinds that kSheetKeys gives them.
        if (key.id == kServerID && std::get<UTF16String>(*property->value).empty())
            note = std::string(" ") + VTr("(none: test and upload need one)");
        if (key.id == kPortID && std::get<std::int32_t>(*property->value) == 0)
            note = std::string(" ") + VTr("(0: 21, or 990 for ftps://)");
        out += Entry(std::string(key.setName) + "=" + SetValue(*property->value), label + note);
    }
    if (!view.delivery.empty()) {
        out += std::string(VTr("Delivery:")) + "\n";
        for (const VDeliverySetting& setting : view.delivery)
            out += Entry(setting.key + "=" + VShellWord(setting.value), setting.label);
    }
    out += std::string(VTr("postencode-host set KEY=VALUE changes a setting; show --sheet shows the property sheet.")) +
           "\n";
    return out;
}

// Compares the two views and not the requested values, so the text tells what the module holds
// now, even where that differs from what was asked. The first view has to be read before the
// values are applied and the second after. A change that either view cannot show is passed over.
std::string VDescribeChanges(const VCommandView& before, const VCommandView& after,
                             const std::vector<VValueChange>& changes,
                             const std::vector<VDeliveryChange>& deliveryChanges) {
    std::string changed, kept;
    for (const VValueChange& change : changes) {
        const VSheetKey* key = VFindSheetKey(change.id);
        const VPropertyView* was = Find(before, change.id);
        const VPropertyView* now = Find(after, change.id);
        if (key == nullptr || was == nullptr || now == nullptr || !was->value || !now->value) continue;
        std::string part;
        if (change.id == kPasswordID) {
            // Only whether there is one: the view holds the password masked.
            const bool had = !std::get<UTF16String>(*was->value).empty();
            const bool has = !std::get<UTF16String>(*now->value).empty();
            // Both views hold the same mask for any password, so a new one cannot be told from the
            // old: setting the same password again reads as changed.
            part = !has ? (had ? VTr("password cleared") : VTr("no password, as before"))
                        : (had ? VTr("password changed") : VTr("password set"));
            changed += (changed.empty() ? "" : ", ") + part;
            continue;
        }
        const std::string name = key->setName != nullptr ? key->setName : std::to_string(change.id);
        const std::string from = SetValue(*was->value), to = SetValue(*now->value);
        // Port 21 set to 990 gives "port 21 -> 990" in changed; set to 21 again it gives "port=21"
        // in kept.
        if (from == to)
            kept += (kept.empty() ? "" : ", ") + name + "=" + to;
        else
            changed += (changed.empty() ? "" : ", ") + name + " " + from + " -> " + to;
    }
    auto deliveryValue = [](const VCommandView& view, const std::string& key) -> const std::string* {
        for (const VDeliverySetting& setting : view.delivery)
            if (setting.key == key) return &setting.value;
        return nullptr;
    };
    for (const auto& [key, value] : deliveryChanges) {
        const std::string* was = deliveryValue(before, key);
        const std::string* now = deliveryValue(after, key);
        if (was == nullptr || now == nullptr) continue;
        const std::string from = VShellWord(*was), to = VShellWord(*now);
        if (from == to)
            kept += (kept.empty() ? "" : ", ") + key + "=" + to;
        else
            changed += (changed.empty() ? "" : ", ") + key + " " + from + " -> " + to;
    }
    if (changed.empty())
        return (kept.empty() ? std::string(VTr("nothing changed"))
                             : VFill(VTr("nothing changed ({settings} as before)"), {{"settings", kept}})) +
               "\n";
    // With port already 21 and retries going from 0 to 3, the untranslated line reads "changed
    // retries 0 -> 3; port=21 as before". Without kept settings the part from the semicolon on is
    // dropped.
    return (kept.empty()
                ? VFill(VTr("changed {changes}"), {{"changes", changed}})
                : VFill(VTr("changed {changes}; {settings} as before"), {{"changes", changed}, {"settings", kept}})) +
           "\n";
}

// Shows each property of the view, hidden copies included: those of server, directory and user
// appear with their stored text, the password's masked.
std::string VFormatViewText(const VCommandView& view) {
    std::string out = OneLine(view.name) + ": " + OneLine(view.description) + "\n";
    // The kinds keep the names show --json gives them (text, boolean, ...).
    out += VFill(VTrN("command id {id}, state {state} ({words}), {count} property",
                      "command id {id}, state {state} ({words}), {count} properties", view.properties.size()),
                 {{"id", CommandIDText(view.commandID)},
                  {"state", std::to_string(view.state)},
                  {"words", StateWords(view.state)},
                  {"count", VCount(view.properties.size())}}) +
           "\n";
    for (const VPropertyView& property : view.properties) {
        out += "[" + std::to_string(property.id) + "] " + OneLine(property.name) + " " +
               VFill(VTr("({kind}, parent {parent})"),
                     {{"kind", VKindName(property.kind)}, {"parent", std::to_string(property.parent)}}) +
               "\n";
        if (!property.description.empty()) out += "    " + OneLine(property.description) + "\n";
        std::string details;
        auto add = [&](const std::string& part) { details += (details.empty() ? "" : ", ") + part; };
        if (property.value) add(VFill(VTr("value {value}"), {{"value", TextValue(*property.value)}}));
        if (property.defaultValue) add(VFill(VTr("default {value}"), {{"value", TextValue(*property.defaultValue)}}));
        if (property.minimum && property.maximum)
            add(VFill(VTr("range {minimum}..{maximum}"), {{"minimum", std::to_string(*property.minimum)},
                                                          {"maximum", std::to_string(*property.maximum)}}));
        if (property.attribute != 0) add(AttributeText(property.attribute));
        if (property.mark != 0) add(MarkText(property.mark));
        if (!details.empty()) out += "    " + details + "\n";
    }
    return out;
}

// ordered_json keeps members in the order they are first assigned, so moving an assignment moves
// the member in the output. A member the view has no value for is left out and not written as
// null; attribute and mark are left out at 0.
std::string VFormatViewJson(const VCommandView& view) {
    ordered_json properties = ordered_json::array();
    for (const VPropertyView& property : view.properties) {
        ordered_json entry;
        entry["id"] = property.id;
        entry["parent"] = property.parent;
        entry["kind"] = VKindName(property.kind);
        entry["name"] = Utf8(property.name);
        entry["description"] = Utf8(property.description);
        if (property.value) entry["value"] = JsonValue(*property.value);
        if (property.defaultValue) entry["default"] = JsonValue(*property.defaultValue);
        if (property.minimum) entry["min"] = *property.minimum;
        if (property.maximum) entry["max"] = *property.maximum;
        if (property.attribute != 0) entry["attribute"] = property.attribute;
        if (property.mark != 0) entry["mark"] = property.mark;
        properties.push_back(std::move(entry));
    }
    ordered_json document;
    document["name"] = Utf8(view.name);
    document["description"] = Utf8(view.description);
    document["command_id"] = view.commandID;
    document["state"] = view.state;
    document["properties"] = std::move(properties);
    // Only when there are any: without them the object stays as it has always been.
    if (!view.delivery.empty()) {
        ordered_json delivery = ordered_json::object();
        // Settings are members of one object, so a key that came twice would keep its first place
        // and its last value.
        for (const VDeliverySetting& setting : view.delivery) delivery[setting.key] = DeliveryValue(setting);
        document["delivery"] = std::move(delivery);
    }
    return document.dump(2) + "\n";
}

}  // namespace Marigold::Cli
