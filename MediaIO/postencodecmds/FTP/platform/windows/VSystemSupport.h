// Windows only. What the Windows files of the platform layer share: the
// module's UTF-16 texts as the system's wide strings, UTF-8 paths, and the security of the
// user's private files and directories.
#pragma once

#include <windows.h>

#include <string>

#include "../../host/UTF16String.h"
#include "../../host/windows/VHandles.h"

namespace Marigold::VWindows {

static_assert(sizeof(wchar_t) == sizeof(VUnit), "a wide character is one UTF-16 unit on Windows");

// The text as a NUL-terminated wide string, without a copy.
inline const wchar_t* Wide(const UTF16String& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// UTF-8 (or the bytes of another code page) to UTF-16, and UTF-16 to UTF-8; false for
// ill-formed input.
bool ToWide(const std::string& bytes, std::wstring& out, UINT codePage = CP_UTF8);
bool ToUtf8(const std::wstring& wide, std::string& out);

// Security attributes that give the current user, and no one else, full access, and let
// nothing be inherited from the parent directory. Made once per process.
class VOwnerOnly {
public:
    VOwnerOnly();
    VOwnerOnly(const VOwnerOnly&) = delete;
    VOwnerOnly& operator=(const VOwnerOnly&) = delete;
    // Null when the user's identity could not be read; the caller then fails rather than
    // create something others could read.
    SECURITY_ATTRIBUTES* Get() { return descriptor_ ? &attributes_ : nullptr; }

private:
    VLocalMemory descriptor_;
    SECURITY_ATTRIBUTES attributes_{};
};

VOwnerOnly& OwnerOnly();

// Whether the SID is the current user's.
bool IsCurrentUser(PSID sid);

}  // namespace Marigold::VWindows
