// Windows only. The Recycle Bin through the shell's file operation, with
// undo. Where the file cannot be recycled (no Recycle Bin on its drive, a file too large
// for it) the shell would delete it for good without a word; FOF_WANTNUKEWARNING makes it
// ask first, and where it cannot ask, it keeps the file. The file is never deleted instead
// of recycled without the user saying so.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "FTP/host/StringUtils.h"

namespace Marigold::PathUtilities {

bool TUQMoveToTrash(const UTF16String& path) {
    if (path.empty()) return false;
    // The shell takes a list of names, each closed by a NUL, the list by another.
    std::wstring names(reinterpret_cast<const wchar_t*>(path.c_str()), path.length());
    if (names.find(L'\0') != std::wstring::npos) return false;
    names.push_back(L'\0');

    SHFILEOPSTRUCTW operation{};
    operation.wFunc = FO_DELETE;
    operation.pFrom = names.c_str();  // the string's own NUL closes the list
    operation.fFlags = FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_SILENT | FOF_NOERRORUI | FOF_WANTNUKEWARNING;
    const int result = SHFileOperationW(&operation);
    return result == 0 && !operation.fAnyOperationsAborted &&
           GetFileAttributesW(reinterpret_cast<const wchar_t*>(path.c_str())) == INVALID_FILE_ATTRIBUTES;
}

}  // namespace Marigold::PathUtilities
