// The checks of upload's files on POSIX (Linux).
#include "UploadFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "FTP/host/VPosixHandles.h"

namespace Marigold::Cli {

// What follows the path's last slash.
std::string Platform::NameOnServer(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// It is opened as the module will open it: without blocking on a FIFO, and for reading, so that a file
// the user may not read is found here too.
Platform::VPathCheck Platform::CheckUploadPath(const std::string& path) {
    const VFileDescriptor descriptor(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!descriptor) {
        const int error = errno;
        if (error == ENOENT) return {"no such file"};
        return {std::string("cannot be read: ") + std::strerror(error)};
    }
    struct stat status {};
    if (fstat(descriptor.Get(), &status) != 0) return {std::string("cannot be read: ") + std::strerror(errno)};
    // A folder goes with everything in it; the module walks it.
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return {"neither a regular file nor a folder"};
    return {std::string(), S_ISDIR(status.st_mode)};
}

}  // namespace Marigold::Cli
