/*
 * Turns the chosen password source into at most one entry in the caller's change list, and later
 * overwrites that entry's text in place. Input is read as bytes, refused if empty or holding a
 * control character, then converted to UTF-16. The wiping pass must run only after the changes
 * have been applied, since it destroys the value they carry.
 */
#include "PasswordChange.h"

#include <variant>

#include "FTP/host/StringUtils.h"
#include "Secrets.h"
#include "SetArguments.h"
#include "Terminal.h"
#include "Translate.h"

namespace Marigold::Cli {

namespace {

// A password longer than this is not a line someone meant to type.
constexpr std::size_t kPasswordMaximum = 4096;

}  // namespace

bool VPasswordChange(VPasswordSource source, const std::string& environmentName, std::vector<VValueChange>& changes,
                     std::string& error) {
    VSecretText password;
    switch (source) {
    case VPasswordSource::None:
        return true;
    case VPasswordSource::Clear:
        // An empty text is still a change, whereas None adds no entry and so asks for nothing.
        changes.push_back({kPasswordID, UTF16String()});
        return true;
    case VPasswordSource::StandardInput:
        if (!VReadSecretLine(kPasswordMaximum, password, error)) return false;
        // Emptying must be asked for explicitly, so an empty input line never counts as Clear.
        if (password.empty()) {
            error = VTr("password: standard input held no password (--clear-password empties it)");
            return false;
        }
        break;
    case VPasswordSource::Environment: {
        if (!VEnvironmentValue(environmentName, password)) {
            error = VFill(VTr("password: the environment variable {name} is not set"), {{"name", environmentName}});
            return false;
        }
        if (password.empty()) {
            error = VFill(VTr("password: the environment variable {name} is empty (--clear-password empties it)"),
                          {{"name", environmentName}});
            return false;
        }
        break;
    }
    }
    // Refused here rather than at the first upload, where it would read as a failed login.
    if (VHoldsControlCharacter(std::string_view(password.data(), password.size()))) {
        VWipeSecret(password);
        error = VTr("password: the value holds a control character");
        return false;
    }
    std::string utf8(password.data(), password.size());
    VWipeSecret(password);
    UTF16String units;
    const bool converted = StringUtils::VUTF8ToUTF16(utf8, units);
    // Wiped before the result is tested, so both outcomes clear this copy; capacity covers the
    // whole buffer, not just the text's length.
    VWipe(utf8.data(), utf8.capacity());
    if (!converted) {
        error = VTr("password: not well-formed UTF-8");
        return false;
    }
    changes.push_back({kPasswordID, std::move(units)});
    return true;
}

void VWipePasswordChange(std::vector<VValueChange>& changes) {
    for (VValueChange& change : changes)
        if (change.id == kPasswordID)
            if (auto* text = std::get_if<UTF16String>(&change.value))
                VWipe(const_cast<VUnit*>(text->c_str()), text->length() * sizeof(VUnit));
}

}  // namespace Marigold::Cli
