// Windows implementation only. The checks of upload's files.
#include "UploadFiles.h"

#include <windows.h>

#include "FTP/host/VWindowsHandles.h"
#include "tuqfoundation/VWindowsText.h"

namespace Marigold::Cli {

using WindowsText::ErrorText;
using WindowsText::Wide;

// Empty when the file or folder can be sent, otherwise what is wrong with it. It is opened
// for reading as the module will open it, so that a file the user may not read is found
// here too.
std::string Platform::UploadProblem(const std::string& path) {
    const VKernelHandle file(CreateFileW(Wide(path).c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return "no such file";
        return "cannot be read: " + ErrorText(error);
    }
    const DWORD type = GetFileType(file.Get());
    // A folder goes with everything in it; the module walks it.
    if (type != FILE_TYPE_DISK) return "neither a regular file nor a folder";
    return std::string();
}

// What follows the path's last backslash.
std::string Platform::NameOnServer(const std::string& path) {
    const std::size_t separator = path.rfind('\\');
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

bool Platform::FolderOrUnknown(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace Marigold::Cli
