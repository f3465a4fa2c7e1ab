// Windows only. What the Windows files of the platform layer share: the
// module's UTF-16 texts as the system's wide strings, and UTF-8 paths.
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

}  // namespace Marigold::VWindows
