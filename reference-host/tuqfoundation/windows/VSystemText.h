// Windows only. The host's UTF-8 texts as the system's wide strings and
// back, and the system's text for an error code, for every Windows source of the host
// (its private files and the command-line host alike).
#pragma once

#include <string>

namespace Marigold::WindowsText {

// UTF-8 to UTF-16 and back. An ill-formed sequence becomes U+FFFD; empty in, empty out.
std::wstring Wide(const std::string& utf8);
std::string Utf8(const std::wstring& wide);

// The system's message for an error code (GetLastError and the like), in UTF-8, without
// its closing full stop and line end; "error N" when the system has no text for it.
std::string ErrorText(unsigned long code);

}  // namespace Marigold::WindowsText
