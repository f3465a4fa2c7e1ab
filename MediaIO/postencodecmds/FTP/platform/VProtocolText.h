// Generic code only. The texts a client puts onto the FTP control connection. A user
// name, a password or a path goes there as it is, CR and LF included, so a setting could
// end one command and start another: such text is refused before anything is sent. Every
// platform's client checks its texts here, so that one text is refused everywhere.
#pragma once

#include <cstdint>
#include <string>

#include "../host/UTF16String.h"
#include "VSecretMemory.h"
#include "VServerName.h"

namespace Marigold {

// True when the text holds a control character (below U+0020, or U+007F).
bool VHasControlCharacter(const UTF16String& text);

// The UTF-8 form of a text bound for the server; false when it holds a control character
// or is not well-formed UTF-16.
bool VProtocolText(const UTF16String& text, std::string& out);

// What a connection to a server name that cannot be used fails with (kUnrecognizedScheme,
// kInvalidUrl); 0 for a valid name.
std::uint32_t VServerNameError(const VServerName& name);

// The login's texts as the control connection carries them. The password's copy is wiped
// when it goes.
struct VLoginTexts {
    std::string host;
    std::string user;
    VWipedText password;
};

// False when one of them is no protocol text; the connection then fails with
// kInvalidParameter.
bool VReadLoginTexts(const UTF16String& host, const UTF16String& user, const UTF16String& password, VLoginTexts& texts);

}  // namespace Marigold
