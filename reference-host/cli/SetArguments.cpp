#include "SetArguments.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "FTP/host/StringUtils.h"
#include "FTP/platform/VFtpErrorCodes.h"
#include "FTP/platform/VServerName.h"
#include "FTP/settings/VDeliverySettings.h"
#include "Help.h"
#include "TransferView.h"
#include "Translate.h"

namespace Marigold::Cli {

namespace {

const VSheetKey* FindKey(const std::string& name) {
    for (const VSheetKey& key : kSheetKeys)
        if (key.setName != nullptr && name == key.setName) return &key;
    return nullptr;
}

// Decimal digits with an optional minus sign, nothing else: no spaces, no plus, no hex.
bool ParseDecimal(const std::string& text, long long& value, bool& overflow) {
    overflow = false;
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (begin == end) return false;
    const char* digits = *begin == '-' ? begin + 1 : begin;
    if (digits == end) return false;
    // from_chars alone would stop quietly at the x of "21x"; this scan refuses such text before
    // any conversion.
    for (const char* c = digits; c != end; ++c)
        if (*c < '0' || *c > '9') return false;
    const auto [stop, error] = std::from_chars(begin, end, value);
    if (error == std::errc::result_out_of_range) {
        // Still counts as a number, so the caller reports a range error. from_chars leaves value
        // untouched here, so it must not be used.
        overflow = true;
        return true;
    }
    return error == std::errc() && stop == end;
}

// A piece of an argument for a message: short, on one line, without control characters.
std::string Shown(const std::string& text) {
    std::string shown = text.substr(0, 40);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return shown;
}

bool IsDeliveryKey(const std::string& name) {
    for (const VDeliveryRow& row : kDeliveryRows)
        if (name == row.key) return true;
    return false;
}

// Every key `set` takes, for the message about one it does not.
std::string AllKeys() {
    std::string keys;
    for (const VSheetKey& key : kSheetKeys)
        if (key.setName != nullptr) keys += (keys.empty() ? "" : " ") + std::string(key.setName);
    for (const VDeliveryRow& row : kDeliveryRows) keys += std::string(" ") + row.key;
    return keys;
}

}  // namespace

bool VHoldsControlCharacter(std::string_view text) {
    // Read in place, character by character: the text may be the password. A byte that is
    // not part of well-formed UTF-8 is taken as it is (the text is refused as such anyway).
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = static_cast<unsigned char>(text[i]);
        const std::size_t length = VNextCharacter(text, i, c);
        if (VIsControlCharacter(c) && (length != 0 || c < 0x80)) return true;
        i += length == 0 ? 1 : length;
    }
    return false;
}

VSetParse VParseSetArguments(const std::vector<std::string>& arguments) {
    VSetParse result;
    std::set<std::string> seen;
    auto refuse = [&](const std::string& message) {
        result.changes.clear();
        result.error = message;
        return result;
    };
    for (const std::string& argument : arguments) {
        const std::size_t equals = argument.find('=');
        if (equals == std::string::npos)
            return refuse(VFill(VTr("'{argument}' is not KEY=VALUE"), {{"argument", Shown(argument)}}));
        const std::string name = argument.substr(0, equals);
        const std::string text = argument.substr(equals + 1);
        if (name == "password" || name == "pass")
            return refuse(VFill(VTr("{key}: the password is not taken as an argument; use --password-stdin, "
                                    "--password-env NAME or --clear-password"),
                                {{"key", name}}));
        const VSheetKey* key = FindKey(name);
        // The value of an unknown key is not echoed: it may be a secret typed in the wrong place.
        if (key == nullptr && !IsDeliveryKey(name))
            return refuse(VFill(VTr("{key}: unknown key (keys: {keys})"), {{"key", Shown(name)}, {"keys", AllKeys()}}));
        if (!seen.insert(name).second) return refuse(VFill(VTr("{key}: given more than once"), {{"key", name}}));
        if (key == nullptr) {
            // What a delivery setting takes is the module's to say, once it is loaded; no
            // value of any of them holds a space or a control character.
            if (!VIsDeliveryValueText(text))
                return refuse(
                    VFill(VTr("{key}: '{value}' is not a value it takes"), {{"key", name}, {"value", Shown(text)}}));
            result.delivery.emplace_back(name, text);
            continue;
        }
        switch (key->type) {
        case VKeyType::Text: {
            // Stored, it would fail only at the next upload, as a refused connection or path.
            if (VHoldsControlCharacter(text))
                return refuse(VFill(VTr("{key}: the value holds a control character"), {{"key", name}}));
            UTF16String units;
            if (!StringUtils::VUTF8ToUTF16(text, units))
                return refuse(VFill(VTr("{key}: the value is not well-formed UTF-8"), {{"key", name}}));
            // The module reads the server name by the same rule (the same code) when it
            // connects; a name it would refuse then is refused now, in its words.
            if (key->id == kServerID && !units.empty()) {
                const VServerNameStatus status = VParseServerName(units).status;
                if (status != VServerNameStatus::Valid)
                    return refuse(name + ": " +
                                  VCauseInWords(status == VServerNameStatus::UnknownScheme
                                                    ? VFtpError::kUnrecognizedScheme
                                                    : VFtpError::kInvalidUrl,
                                                0, std::string(), 0));
            }
            result.changes.push_back({key->id, std::move(units)});
            break;
        }
        case VKeyType::Integer: {
            long long value = 0;
            bool overflow = false;
            if (!ParseDecimal(text, value, overflow))
                return refuse(VFill(VTr("{key}: '{value}' is not a number"), {{"key", name}, {"value", Shown(text)}}));
            if (overflow || value < key->minimum || value > key->maximum)
                return refuse(VFill(VTr("{key}: {value} is out of range {minimum}..{maximum}"),
                                    {{"key", name},
                                     {"value", Shown(text)},
                                     {"minimum", std::to_string(key->minimum)},
                                     {"maximum", std::to_string(key->maximum)}}));
            result.changes.push_back({key->id, static_cast<std::int32_t>(value)});
            break;
        }
        case VKeyType::Flag:
            if (text != "on" && text != "off")
                return refuse(VFill(VTr("{key}: '{value}' is not on or off"), {{"key", name}, {"value", Shown(text)}}));
            result.changes.push_back({key->id, text == "on"});
            break;
        case VKeyType::Button:
            break;  // no key of `set` names a button
        }
    }
    return result;
}

std::string VSetKeysHelp(std::size_t width, std::size_t column) {
    std::string help = std::string(VTr("Keys:")) + "\n";
    for (const VSheetKey& key : kSheetKeys) {
        if (key.setName == nullptr) continue;
        // "server=TEXT     host name ...": the key with its value's name, and its text.
        const std::string line = VTr(key.help);
        const std::size_t gap = line.find("  ");
        const std::size_t text = line.find_first_not_of(' ', gap);
        help += VHelpEntry(line.substr(0, gap), text == std::string::npos ? "" : line.substr(text), width, column);
    }
    // The delivery settings, from the rows of the module this host is built with: the one
    // it loads describes its own, which `show` lists.
    for (const VDeliveryRow& row : kDeliveryRows) {
        const std::string unit = row.unit != nullptr ? row.unit : "";
        const std::string takes = row.kind == kDeliveryChoice ? row.choices : unit == "s" ? "SECONDS" : "N";
        help += VHelpEntry(std::string(row.key) + "=" + takes, row.help, width, column);
    }
    return help;
}

}  // namespace Marigold::Cli
