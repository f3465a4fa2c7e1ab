/*
 * Turns a finished command view into text lines or into a JSON document. Both forms convert the
 * view's UTF-16 through Utf8 and then part ways: the text form flattens or escapes control
 * characters to keep its line layout, while the JSON form leaves escaping to the library. Nothing
 * here reads the module, so secret texts arrive already masked.
 */
#include "Show.h"

#include <nlohmann/json.hpp>

#include "FTP/host/StringUtils.h"
#include "ModuleHost.h"

namespace Marigold::Cli {

namespace {

using nlohmann::ordered_json;

std::string Utf8(const UTF16String& text) {
    std::string utf8;
    if (!StringUtils::VUTF16ToUTF8(text, utf8)) return "(not well-formed UTF-16)";
    return utf8;
}

// Keeps the JSON type: a number, true or false, or a string. The last line may use std::get
// because the other two alternatives are ruled out by then.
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
    // Dumping a JSON string adds the quotes and the escapes: a line feed comes out as the two
    // characters \n.
    return ordered_json(Utf8(std::get<UTF16String>(value))).dump();
}

std::string OneLine(const UTF16String& text) {
    std::string line = Utf8(text);
    // The cast matters where char is signed: the bytes of a non-ASCII character would be negative
    // there and be replaced as if they were control characters.
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return line;
}

// Shows the identifier's four bytes as characters, highest first: 0x41424344 gives 'ABCD' and
// 0x41420001 gives 'AB..'.
std::string CommandIDText(std::uint32_t identifier) {
    std::string characters;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((identifier >> shift) & 0xFF);
        characters += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return VHexCode(identifier) + " '" + characters + "'";
}

}  // namespace

std::string VFormatViewText(const VCommandView& view) {
    std::string out = OneLine(view.name) + ": " + OneLine(view.description) + "\n";
    out += "command id " + CommandIDText(view.commandID) + ", state " + std::to_string(view.state) + ", " +
           std::to_string(view.properties.size()) + " properties\n";
    for (const VPropertyView& property : view.properties) {
        out += "[" + std::to_string(property.id) + "] " + OneLine(property.name) + " (" + VKindName(property.kind) +
               ", parent " + std::to_string(property.parent) + ")\n";
        if (!property.description.empty()) out += "    " + OneLine(property.description) + "\n";
        std::string details;
        // Puts the comma only between parts, as in "value 2121, default 0, range 0..65535".
        auto add = [&](const std::string& part) { details += (details.empty() ? "" : ", ") + part; };
        // Tests whether there is a value, not what it is, so 0, false and an empty text are still
        // printed.
        if (property.value) add("value " + TextValue(*property.value));
        if (property.defaultValue) add("default " + TextValue(*property.defaultValue));
        if (property.minimum && property.maximum)
            add("range " + std::to_string(*property.minimum) + ".." + std::to_string(*property.maximum));
        if (property.attribute != 0) add("attribute " + std::to_string(property.attribute));
        if (property.mark != 0) add("mark " + std::to_string(property.mark));
        if (!details.empty()) out += "    " + details + "\n";
    }
    return out;
}

std::string VFormatViewJson(const VCommandView& view) {
    // Made an array from the start, so that a view without properties prints [] and not null.
    ordered_json properties = ordered_json::array();
    for (const VPropertyView& property : view.properties) {
        ordered_json entry;
        // ordered_json keeps the order of insertion, so the order of these assignments is the
        // order of the keys in the output.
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
    return document.dump(2) + "\n";
}

}  // namespace Marigold::Cli
