// POSIX only.
// The local files of an upload on POSIX: lstat for what an entry is, readdir for a
// directory's entries, and the open of the file a store sends. Paths and names are UTF-8
// on this side.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "../../host/StringUtils.h"
#include "../VFtpErrorCodes.h"
#include "../VLocalFiles.h"
#include "VErrorCodes.h"
#include "VLocalFiles.h"

namespace Marigold {

namespace {

// Only the file type bits of the mode decide, so permissions play no part: on Linux 0100644 and
// 0100600 are both File and 040755 is Directory. FIFOs, sockets and devices fall through to
// Special.
VLocalKind KindOfMode(mode_t mode) {
    if (S_ISREG(mode)) return VLocalKind::File;
    if (S_ISDIR(mode)) return VLocalKind::Directory;
    if (S_ISLNK(mode)) return VLocalKind::Link;
    return VLocalKind::Special;
}

// Holds no fields, so calls share nothing through the object. Each method first turns its UTF-16
// path into UTF-8, and a path that cannot be converted fails before the file system is asked.
class VPosixLocalFiles final : public IVLocalFiles {
public:
    VLocalKind KindOf(const UTF16String& path) override {
        std::string local;
        struct stat status {};
        // Any failure counts as Missing, a directory that may not be searched as well as a name
        // that is not there.
        if (!StringUtils::VUTF16ToUTF8(path, local) || ::stat(local.c_str(), &status) != 0) return VLocalKind::Missing;
        return KindOfMode(status.st_mode);
    }

    // An empty file gives 0 and a failure gives no value, so the two stay distinct.
    std::optional<std::uint64_t> SizeOf(const UTF16String& path) override {
        std::string local;
        struct stat status {};
        if (!StringUtils::VUTF16ToUTF8(path, local) || ::stat(local.c_str(), &status) != 0) return std::nullopt;
        return static_cast<std::uint64_t>(status.st_size);
    }

    // True only once the whole directory has been read. After a failure partway, entries still
    // holds what was listed before it, so callers must look at the result first.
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
        // The descriptor belongs to the stream and must not be closed here. Looking names up
        // relative to it needs no joined path and stays with the same directory even if that is
        // renamed meanwhile.
        const int descriptor = ::dirfd(directory.Get());
        for (;;) {
            // readdir returns null both at the end and on an error, and only an error sets errno.
            // It is cleared on every round because the calls further down may leave a value in it.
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

    bool FileDigest(const UTF16String& path, VDigestAlgorithm algorithm, std::string& hex) override {
        hex.clear();
        std::string local;
        std::uint32_t error = 0;
        VFileToSend file;
        std::unique_ptr<VDigest> digest = VMakeDigest(algorithm);
        if (!digest || !StringUtils::VUTF16ToUTF8(path, local) || !VOpenFileToSend(local, file, error)) return false;
        // The buffer is 1 MiB on the heap; as a local array it would take up the whole usual stack
        // of a lane in VLanes.cpp.
        std::vector<std::uint8_t> buffer(1 << 20);
        for (;;) {
            const ssize_t got = ::read(file.file.Get(), buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return false;
            if (got == 0) break;
            digest->Update(buffer.data(), static_cast<std::size_t>(got));
        }
        hex = digest->Finish();
        return !hex.empty();
    }
};

}  // namespace

std::uint32_t VLocalFileError(int error, const std::string& path) {
    bool parentExists = true;
    if (error == ENOENT) {
        const std::size_t slash = path.rfind('/');
        // The directory part of the path: "a" gives ".", "/a" gives "/" and "/x/a" gives "/x".
        const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        struct stat status {};
        // This stat may change errno, which does no harm because the caller's code was passed in
        // by value.
        parentExists = ::stat(parent.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    }
    return VFtpErrorFromErrno(error, parentExists);
}

// opened is assigned only after every check has passed, so a failure leaves it as it was.
bool VOpenFileToSend(const std::string& path, VFileToSend& opened, std::uint32_t& error) {
    // O_NONBLOCK keeps a FIFO from blocking the open; what was opened is looked at, not the
    // path, which may have changed in between.
    VFileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (!file || ::fstat(file.Get(), &status) != 0) {
        error = VLocalFileError(errno, path);
        return false;
    }
    switch (KindOfMode(status.st_mode)) {
    case VLocalKind::File:
        break;
    case VLocalKind::Directory:
        // Opening a directory read-only succeeds, so no errno exists for this case and EISDIR is
        // supplied by hand, as EINVAL is below.
        error = VLocalFileError(EISDIR, path);
        return false;
    default:
        error = VLocalFileError(EINVAL, path);
        return false;
    }
    opened.file = std::move(file);
    opened.size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

IVLocalFiles& VPlatformLocalFiles() {
    // Built on the first call, and every caller gets the same object.
    static VPosixLocalFiles files;
    return files;
}

}  // namespace Marigold
