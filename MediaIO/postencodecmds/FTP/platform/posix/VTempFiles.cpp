// POSIX only.
// The connection test's temporary directory and file on POSIX. The directory is private
// to the user, as the per-user temporary directory is on Windows: $XDG_RUNTIME_DIR when
// it is set, otherwise ftp-postencode-<uid> under $TMPDIR (or /tmp), made with mode 0700.
// A directory is used only when it is a directory (not a link), the user's own, and
// closed to group and others. A shared /tmp lets anyone put something of that name there
// first; then a fresh directory of the user's own (mkdtemp) serves instead, so that no one
// can keep the user's test from running, and goes again when the test is done with it. The
// test file is created exclusively, never through a link, and written through the
// descriptor that created it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "../../host/StringUtils.h"
#include "../../host/posix/VHandles.h"
#include "../VFtpErrorCodes.h"
#include "../VTempFiles.h"
#include "VErrorCodes.h"

namespace Marigold {

namespace {

thread_local std::uint32_t tLastError = 0;

// Records why the calling thread's last step failed (errno's code in the one numbering).
void RecordError(int error, const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat status {};
    const bool parentExists = ::stat(parent.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    tLastError = VFtpErrorFromErrno(error, parentExists);
}

class VPosixTempFile final : public VTempFileObject {
public:
    explicit VPosixTempFile(int descriptor) : descriptor_(descriptor) {}
    int Descriptor() const { return descriptor_.Get(); }

private:
    VFileDescriptor descriptor_;
};

// An environment value used as a directory: absolute, or not at all.
const char* AbsoluteDirectory(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? value : nullptr;
}

// What lstat shows of a directory: missing, private to the user, or not usable.
VDirectoryState InspectDirectory(const std::string& name) {
    struct stat status {};
    if (::lstat(name.c_str(), &status) != 0)
        return errno == ENOENT ? VDirectoryState::Missing : VDirectoryState::Refused;
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)
        return VDirectoryState::Refused;
    return VDirectoryState::Usable;
}

class VPosixTempFiles final : public IVTempFiles {
public:
    bool TemporaryDirectory(UTF16String& path) override {
        std::string directory;
        if (const char* runtime = AbsoluteDirectory("XDG_RUNTIME_DIR")) {
            directory = runtime;
        } else {
            const char* base = AbsoluteDirectory("TMPDIR");
            std::string parent = base != nullptr ? base : "/tmp";
            while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
            if (parent != "/") parent += '/';
            directory = parent + "ftp-postencode-" + std::to_string(::geteuid());
            if (InspectDirectory(directory) == VDirectoryState::Refused) {
                directory = FreshDirectory(directory + "-");
                if (directory.empty()) return false;
            }
        }
        return StringUtils::VUTF8ToUTF16(directory, path);
    }

    VDirectoryState Inspect(const UTF16String& path) override {
        std::string name;
        if (!StringUtils::VUTF16ToUTF8(path, name)) return VDirectoryState::Refused;
        return InspectDirectory(name);
    }

    bool MakeDirectory(const UTF16String& path) override {
        std::string name;
        if (!StringUtils::VUTF16ToUTF8(path, name)) {
            tLastError = VFtpError::kInvalidName;
            return false;
        }
        if (::mkdir(name.c_str(), 0700) == 0) return true;
        RecordError(errno, name);
        return false;
    }

    VTempFileId MakeFile(const UTF16String& path) override {
        std::string name;
        if (!StringUtils::VUTF16ToUTF8(path, name)) {
            tLastError = VFtpError::kInvalidName;
            return nullptr;
        }
        constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        int descriptor = ::open(name.c_str(), kFlags, 0600);
        // A test file that an earlier test left behind (it was killed) is replaced: the
        // directory has been seen to be the user's alone.
        if (descriptor < 0 && errno == EEXIST && ::unlink(name.c_str()) == 0)
            descriptor = ::open(name.c_str(), kFlags, 0600);
        if (descriptor < 0) {
            RecordError(errno, name);
            return nullptr;
        }
        return new VPosixTempFile(descriptor);
    }

    void Write(VTempFileId file, const void* data, std::size_t size) override {
        auto* posix = dynamic_cast<VPosixTempFile*>(file);
        if (posix == nullptr) return;
        const auto* bytes = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t written = ::write(posix->Descriptor(), bytes, size);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return;
            bytes += written;
            size -= static_cast<std::size_t>(written);
        }
    }

    void Close(VTempFileId file) override { delete file; }

    void RemoveFile(const UTF16String& path) override {
        std::string name;
        if (StringUtils::VUTF16ToUTF8(path, name)) ::unlink(name.c_str());
    }

    // Only a directory made by FreshDirectory goes, and only when nothing is left in it.
    void ReleaseDirectory(const UTF16String& path) override {
        std::string name;
        if (!StringUtils::VUTF16ToUTF8(path, name)) return;
        std::lock_guard<std::mutex> guard(freshLock_);
        if (fresh_.erase(name) != 0) ::rmdir(name.c_str());
    }

    std::uint32_t LastError() override { return tLastError; }

private:
    // A fresh directory for one use, given back by ReleaseDirectory. Each test has one of
    // its own, so that two tests at once never take the other's away.
    std::string FreshDirectory(const std::string& prefix) {
        std::string pattern = prefix + "XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            RecordError(errno, pattern);
            return {};
        }
        std::lock_guard<std::mutex> guard(freshLock_);
        fresh_.insert(pattern);
        return pattern;
    }

    std::mutex freshLock_;
    std::set<std::string> fresh_;
};

}  // namespace

IVTempFiles& VPlatformTempFiles() {
    static VPosixTempFiles files;
    return files;
}

}  // namespace Marigold
