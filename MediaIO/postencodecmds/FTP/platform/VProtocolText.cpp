// Generic code only: the texts of the control connection (see VProtocolText.h).
#include "VProtocolText.h"

#include "../host/StringUtils.h"
#include "VFtpErrorCodes.h"

namespace Marigold {

bool VHasControlCharacter(const UTF16String& text) {
    for (std::size_t i = 0; i < text.length(); ++i) {
        const VUnit unit = text[i];
        // Tab (0x09), LF (0x0A) and CR (0x0D) fall below 0x20; units from 0x80 up pass, and so
        // does an empty text.
        if (unit < 0x20 || unit == 0x7F) return true;
    }
    return false;
}

bool VProtocolText(const UTF16String& text, std::string& out) {
    // The check runs first, so a control character leaves out untouched.
    return !VHasControlCharacter(text) && StringUtils::VUTF16ToUTF8(text, out);
}

std::uint32_t VServerNameError(const VServerName& name) {
    switch (name.status) {
    case VServerNameStatus::Valid:
        return 0;
    case VServerNameStatus::UnknownScheme:
        return VFtpError::kUnrecognizedScheme;
    case VServerNameStatus::Malformed:
        break;
    }
    // Shared by Malformed and any value outside the enum, so only Valid yields 0.
    return VFtpError::kInvalidUrl;
}

bool VReadLoginTexts(const UTF16String& host, const UTF16String& user, const UTF16String& password,
                     VLoginTexts& texts) {
    // Stops at the first refused text, leaving later fields unfilled; the password is converted
    // directly into the buffer that gets wiped.
    return VProtocolText(host, texts.host) && VProtocolText(user, texts.user) &&
           VProtocolText(password, texts.password.Text());
}

}  // namespace Marigold
