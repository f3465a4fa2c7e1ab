// The connection test's temporary directory and file on POSIX. The directory is private
// to the user, as the per-user temporary directory is on Windows: $XDG_RUNTIME_DIR when
// it is set, otherwise ftp-postencode-<uid> under $TMPDIR (or /tmp), made with mode 0700.
// A shared /tmp lets anyone put a directory or a link of that name there first, so a
// directory that is not the user's own is refused and the test file never follows a link.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "../../host/StringUtils.h"
#include "../VTempFiles.h"

namespace Marigold {

namespace {

class VPosixTempFile final : public VTempFileObject {
public:
    explicit VPosixTempFile(int descriptor) : descriptor_(descriptor) {}
    ~VPosixTempFile() override { ::close(descriptor_); }
    int Descriptor() const { return descriptor_; }

private:
    int descriptor_;
};

// An environment value used as a directory: absolute, or not at all.
const char* AbsoluteDirectory(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? value : nullptr;
}

class VPosixTempFiles final : public IVTempFiles {
public:
    bool TemporaryDirectory(UTF16String& path) override {
        std::string directory;
        if (const char* runtime = AbsoluteDirectory("XDG_RUNTIME_DIR")) {
            directory = runtime;
        } else {
            const char* base = AbsoluteDirectory("TMPDIR");
            directory = base != nullptr ? base : "/tmp";
            while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
            if (directory != "/") directory += '/';
            directory += "ftp-postencode-" + std::to_string(::geteuid());
        }
        return StringUtils::VUTF8ToUTF16(directory, path);
    }

    VDirectoryState Inspect(const UTF16String& path) override {
        std::string name;
        if (!StringUtils::VUTF16ToUTF8(path, name)) return VDirectoryState::Refused;
        struct stat status {};
        if (::lstat(name.c_str(), &status) != 0)
            return errno == ENOENT ? VDirectoryState::Missing : VDirectoryState::Refused;
        if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) return VDirectoryState::Refused;
        return VDirectoryState::Usable;
    }

    bool MakeDirectory(const UTF16String& path) override {
        std::string name;
        return StringUtils::VUTF16ToUTF8(path, name) && ::mkdir(name.c_str(), 0700) == 0;
    }

    VTempFileId MakeFile(const UTF16String& path) override {
        std::string name;
        if (!StringUtils::VUTF16ToUTF8(path, name)) return nullptr;
        const int descriptor =
            ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (descriptor < 0) return nullptr;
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
};

}  // namespace

IVTempFiles& VPlatformTempFiles() {
    static VPosixTempFiles files;
    return files;
}

}  // namespace Marigold
