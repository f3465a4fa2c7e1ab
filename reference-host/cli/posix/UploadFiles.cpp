// POSIX only.
// The checks of upload's files on POSIX (Linux).
#include "../UploadFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "FTP/host/StringUtils.h"
#include "FTP/host/posix/VHandles.h"
#include "../Translate.h"

namespace Marigold::Cli {

// What follows the path's last slash, once the slashes at its end are left out, as the
// module names a folder given as "out/dir/".
std::string Platform::NameOnServer(const std::string& path) {
    const std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return path.substr(0, 1);  // "/" alone, or nothing
    const std::string trimmed = path.substr(0, end + 1);
    const std::size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// It is opened as the module will open it: without blocking on a FIFO, and for reading, so that a file
// the user may not read is found here too.
Platform::VPathCheck Platform::CheckUploadPath(const std::string& path) {
    const VFileDescriptor descriptor(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!descriptor) {
        const int error = errno;
        if (error == ENOENT) return {VTr("no such file")};
        return {VFill(VTr("cannot be read: {reason}"), {{"reason", std::strerror(error)}})};
    }
    struct stat status {};
    if (fstat(descriptor.Get(), &status) != 0)
        return {VFill(VTr("cannot be read: {reason}"), {{"reason", std::strerror(errno)}})};
    // A folder goes with everything in it; the module walks it.
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return {VTr("neither a regular file nor a folder")};
    return {std::string(), S_ISDIR(status.st_mode)};
}

const char Platform::kSeparator = '/';

// Listed as the module lists it: each entry's kind from lstat, so that a link is never
// taken for what it points to.
bool Platform::ListFolder(const std::string& path, std::vector<VFolderEntry>& entries, std::string& problem) {
    entries.clear();
    DIR* const directory = ::opendir(path.c_str());
    if (directory == nullptr) {
        problem = VFill(VTr("cannot be read: {reason}"), {{"reason", std::strerror(errno)}});
        return false;
    }
    bool listed = true;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(directory);
        if (entry == nullptr) {
            if (errno != 0) {
                problem = VFill(VTr("cannot be read: {reason}"), {{"reason", std::strerror(errno)}});
                listed = false;
            }
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat status {};
        if (::fstatat(::dirfd(directory), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            problem = VFill(VTr("cannot be read: {reason}"), {{"reason", std::strerror(errno)}});
            listed = false;
            break;
        }
        VFolderEntry listedEntry;
        listedEntry.kind = S_ISDIR(status.st_mode)   ? VFolderEntry::Kind::Folder
                           : S_ISREG(status.st_mode) ? VFolderEntry::Kind::File
                                                     : VFolderEntry::Kind::Skipped;
        listedEntry.name = name;
        UTF16String units;
        listedEntry.wellFormed = StringUtils::VUTF8ToUTF16(name, units);
        entries.push_back(std::move(listedEntry));
    }
    ::closedir(directory);
    return listed;
}

}  // namespace Marigold::Cli
