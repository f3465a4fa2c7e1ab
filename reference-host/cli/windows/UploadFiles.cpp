// Windows only. The checks of upload's files.
#include "../UploadFiles.h"

#include <windows.h>

#include "FTP/host/StringUtils.h"
#include "FTP/host/windows/VHandles.h"
#include "tuqfoundation/windows/VSystemText.h"
#include "../Translate.h"

namespace Marigold::Cli {

using WindowsText::ErrorText;
using WindowsText::Wide;

// It is opened for reading as the module will open it, so that a file the user may not read is found
// here too.
Platform::VPathCheck Platform::CheckUploadPath(const std::string& path) {
    const VKernelHandle file(CreateFileW(Wide(path).c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {VTr("no such file")};
        return {VFill(VTr("cannot be read: {reason}"), {{"reason", ErrorText(error)}})};
    }
    const DWORD type = GetFileType(file.Get());
    // A folder goes with everything in it; the module walks it.
    if (type != FILE_TYPE_DISK) return {VTr("neither a regular file nor a folder")};
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file.Get(), &information))
        return {VFill(VTr("cannot be read: {reason}"), {{"reason", ErrorText(GetLastError())}})};
    return {std::string(), (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
}

// What follows the path's last separator (a backslash or a slash: Windows takes both),
// once the separators at its end are left out, as the module names a folder given as
// "out\dir\" or "out/dir/".
std::string Platform::NameOnServer(const std::string& path) {
    const std::size_t end = path.find_last_not_of("\\/");
    if (end == std::string::npos) return path.substr(0, 1);  // a separator alone, or nothing
    const std::string trimmed = path.substr(0, end + 1);
    const std::size_t separator = trimmed.find_last_of("\\/");
    return separator == std::string::npos ? trimmed : trimmed.substr(separator + 1);
}

const char Platform::kSeparator = '\\';

// Listed as the module lists it: a reparse point (a link, a junction) is never taken for
// what it points to.
bool Platform::ListFolder(const std::string& path, std::vector<VFolderEntry>& entries, std::string& problem) {
    entries.clear();
    std::wstring pattern = Wide(path);
    if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) return true;  // no entries at all
        problem = VFill(VTr("cannot be read: {reason}"), {{"reason", ErrorText(error)}});
        return false;
    }
    bool listed = true;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        VFolderEntry entry;
        const DWORD attributes = found.dwFileAttributes;
        entry.kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? VFolderEntry::Kind::Skipped
                     : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? VFolderEntry::Kind::Folder
                                                                      : VFolderEntry::Kind::File;
        // A lone surrogate has no form in UTF-8; such a name is shown as the system would.
        const UTF16String units(reinterpret_cast<const VUnit*>(name.c_str()), name.size());
        entry.wellFormed = StringUtils::VUTF16ToUTF8(units, entry.name);
        if (!entry.wellFormed) entry.name = WindowsText::Utf8(name);
        entries.push_back(std::move(entry));
    } while (FindNextFileW(search, &found));
    const DWORD ended = GetLastError();
    if (ended != ERROR_NO_MORE_FILES) {
        problem = VFill(VTr("cannot be read: {reason}"), {{"reason", ErrorText(ended)}});
        listed = false;
    }
    FindClose(search);
    return listed;
}

}  // namespace Marigold::Cli
