// POSIX only.
// The local files of an upload on POSIX: lstat for what an entry is, readdir for a
// directory's entries. Paths and names are UTF-8 on this side.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "../../host/StringUtils.h"
#include "../VFtpErrorCodes.h"
#include "../VLocalFiles.h"
#include "VErrorCodes.h"
#include "../../host/posix/VHandles.h"

namespace Marigold {

namespace {

VLocalKind KindOfMode(mode_t mode) {
    if (S_ISREG(mode)) return VLocalKind::File;
    if (S_ISDIR(mode)) return VLocalKind::Directory;
    if (S_ISLNK(mode)) return VLocalKind::Link;
    return VLocalKind::Special;
}

class VPosixLocalFiles final : public IVLocalFiles {
public:
    VLocalKind KindOf(const UTF16String& path) override {
        std::string local;
        struct stat status {};
        if (!StringUtils::VUTF16ToUTF8(path, local) || ::stat(local.c_str(), &status) != 0) return VLocalKind::Missing;
        return KindOfMode(status.st_mode);
    }

    bool ListDirectory(const UTF16String& path, std::vector<VLocalEntry>& entries, std::uint32_t& error) override {
        entries.clear();
        std::string local;
        if (!StringUtils::VUTF16ToUTF8(path, local)) {
            error = VFtpError::kInvalidName;
            return false;
        }
        const VDirectoryStream directory(::opendir(local.c_str()));
        if (!directory) {
            error = VFtpErrorFromErrno(errno, true);
            return false;
        }
        const int descriptor = ::dirfd(directory.Get());
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(directory.Get());
            if (entry == nullptr) {
                if (errno == 0) return true;
                error = VFtpErrorFromErrno(errno, true);
                return false;
            }
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            // d_type is not filled in on every file system; lstat always answers.
            struct stat status {};
            if (::fstatat(descriptor, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                error = VFtpErrorFromErrno(errno, true);
                return false;
            }
            // A name that is not UTF-8 has no form the server could be sent.
            VLocalEntry listed{UTF16String(), KindOfMode(status.st_mode)};
            if (!StringUtils::VUTF8ToUTF16(name, listed.name)) {
                error = VFtpError::kInvalidName;
                return false;
            }
            entries.push_back(std::move(listed));
        }
    }
};

}  // namespace

IVLocalFiles& VPlatformLocalFiles() {
    static VPosixLocalFiles files;
    return files;
}

}  // namespace Marigold
