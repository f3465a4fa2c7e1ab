// The user's private files on POSIX.
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "../VUserFiles.h"

namespace Marigold {

namespace {

// A file descriptor, closed when its holder goes.
class VFileDescriptor {
public:
    // A negative number stands for no descriptor, so the result of a failed open can be wrapped
    // directly and tested with Get(); nothing is closed for it.
    explicit VFileDescriptor(int fd = -1) : fd_(fd) {}
    ~VFileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same number twice, and the second close could hit a descriptor opened
    // in between.
    VFileDescriptor(const VFileDescriptor&) = delete;
    VFileDescriptor& operator=(const VFileDescriptor&) = delete;

    int Get() const { return fd_; }
    // Closes now, for the writer, who must know that the data reached the file.
    bool Close() {
        const int fd = fd_;
        // Cleared before the close, so that the destructor does not close the number again even
        // when this close fails.
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

std::string HomeDirectory() {
    if (auto home = VGetEnvironment("HOME"); home && !home->empty()) return *home;
    // No HOME: the account database knows the home directory.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no size to suggest. The strings of entry live in this buffer,
    // so pw_dir is copied into the result before the buffer goes.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when no account matches; only a null found tells that apart.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr)
        return found->pw_dir;
    return {};
}

// write may take only part of the content: of 10 bytes it may accept 6, and the next round sends
// the remaining 4. On false, errno still holds the reason.
bool WriteAll(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

std::optional<std::string> VGetEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string VUserConfigDirectory() {
    // A relative XDG_CONFIG_HOME is not valid and is ignored, as for every XDG variable.
    if (auto config = VGetEnvironment("XDG_CONFIG_HOME"); config && !config->empty() &&
                                                          (*config)[0] == '/')
        return *config;
    const std::string home = HomeDirectory();
    return home.empty() ? std::string() : home + "/.config";
}

// text is emptied first, so a Missing or Failed result never leaves old content in it; error is
// set only on those two.
VFileResult VReadSmallFile(const std::string& path, std::size_t limit, std::string& text,
                           int& error) {
    text.clear();
    VFileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0) {
        error = errno;
        return error == ENOENT ? VFileResult::Missing : VFileResult::Failed;
    }
    // One byte beyond the limit shows the caller that a file is too large: with a limit of 100, a
    // file of 250 bytes comes back as Done with 101 bytes in text.
    std::vector<char> buffer(limit + 1);
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t got = ::read(file.Get(), buffer.data() + filled, buffer.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return VFileResult::Failed;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    text.assign(buffer.data(), filled);
    return VFileResult::Done;
}

bool VCreatePrivateDirectories(const std::string& path, int& error) {
    if (path.empty()) {
        error = ENOENT;
        return false;
    }
    // The deepest directory is tried first, and parents only on ENOENT. For /h/a/b with only /h
    // present, mkdir of b fails, the inner call makes /h/a, and the second call makes b.
    if (::mkdir(path.c_str(), 0700) == 0) {
        // The umask may take more away than asked; the mode is exactly 0700.
        if (::chmod(path.c_str(), 0700) != 0) {
            error = errno;
            return false;
        }
        return true;
    }
    if (errno == EEXIST) return true;
    if (errno != ENOENT) {
        error = errno;
        return false;
    }
    const std::size_t slash = path.find_last_of('/');
    // No parent is left to create: the path is a bare name or sits directly under the root.
    if (slash == std::string::npos || slash == 0) {
        error = ENOENT;
        return false;
    }
    if (!VCreatePrivateDirectories(path.substr(0, slash), error)) return false;
    return VCreatePrivateDirectories(path, error);
}

VFileResult VCreatePrivateFile(const std::string& path, std::string_view content, int& error) {
    // Written whole under a temporary name, then linked to its name: link() refuses an
    // existing name, so the first of two creators wins and the other reads its file.
    std::string temporary = path + ".XXXXXX";
    // mkostemp fills in the X's in place, so temporary then names the real file. It lies beside
    // path because link() cannot cross file systems.
    VFileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.Get() < 0) {
        error = errno;
        return VFileResult::Failed;
    }
    // The mode is set before any content goes in, and fsync comes before the link, so the final
    // name never appears on data that has not been flushed. The first failing step ends the chain
    // and leaves its errno.
    const bool written = ::fchmod(file.Get(), 0600) == 0 && WriteAll(file.Get(), content) &&
                         ::fsync(file.Get()) == 0;
    if (!written || !file.Close()) {
        error = errno;
        ::unlink(temporary.c_str());
        return VFileResult::Failed;
    }
    const int linked = ::link(temporary.c_str(), path.c_str());
    // Saved before unlink, which may change errno. Unlinking drops just the temporary name; a file
    // that was linked stays under path.
    error = errno;
    ::unlink(temporary.c_str());
    if (linked == 0) return VFileResult::Done;
    return error == EEXIST ? VFileResult::Exists : VFileResult::Failed;
}

// getrandom may deliver fewer bytes than asked, hence the loop. Failure throws, so no caller
// continues with a partly filled buffer.
void VRandomBytes(void* buffer, std::size_t count) {
    auto* at = static_cast<unsigned char*>(buffer);
    while (count != 0) {
        const ssize_t got = ::getrandom(at, count, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        at += got;
        count -= static_cast<std::size_t>(got);
    }
}

std::string VErrorText(int error) { return std::generic_category().message(error); }

}  // namespace Marigold
