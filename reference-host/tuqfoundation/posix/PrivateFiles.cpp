// POSIX only.
// The host's private files on POSIX (Linux): O_TMPFILE, flock, the password database.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "FTP/host/posix/VHandles.h"
#include "../VPrivateFiles.h"

namespace Marigold::PrivateFiles {

namespace {

std::string ErrorText(int error) { return std::strerror(error); }

std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The OpenSSH rule for a private file or directory: the user's or root's, and writable by
// no one else.
std::string TrustProblem(const struct stat& info) {
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        return "is owned by another user (uid " + std::to_string(info.st_uid) + ")";
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "is writable by group or others (mode " + ModeText(info.st_mode) + ")";
    return {};
}

std::string KindText(mode_t mode) {
    if (S_ISDIR(mode)) return "is a directory, not a file";
    if (S_ISFIFO(mode)) return "is a FIFO, not a file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a file";
    if (S_ISSOCK(mode)) return "is a socket, not a file";
    return "is not a regular file";
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

void SplitPath(const std::string& path, std::string& directory, std::string& name) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        directory = ".";
        name = path;
    } else {
        directory = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

std::string TemporaryPrefix(const std::string& name) { return name + ".tmp-"; }

// Removes "<name>.tmp-<pid>-XXXXXX" files whose process is gone: a writer killed between
// naming its temporary and renaming it. A live process's temporary is its own business.
void RemoveStaleTemporaries(const std::string& directory, const std::string& name) {
    const VDirectoryStream folder(::opendir(directory.c_str()));
    if (!folder) return;
    const std::string prefix = TemporaryPrefix(name);
    while (const dirent* entry = ::readdir(folder.Get())) {
        const std::string found = entry->d_name;
        if (found.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = found.substr(prefix.size());
        const std::size_t dash = rest.find('-');
        if (dash == 0 || dash == std::string::npos || rest.size() - dash - 1 != 6) continue;
        if (rest.find_first_not_of("0123456789") != dash) continue;
        const long pid = std::strtol(rest.substr(0, dash).c_str(), nullptr, 10);
        if (pid <= 0 || pid == ::getpid()) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        struct stat info {};
        const std::string path = directory + "/" + found;
        if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid())
            ::unlink(path.c_str());
    }
}

// A file without a name in the directory, to be named once it is whole. -1 where the
// file system cannot make one.
int OpenUnnamed(const std::string& directory) {
#ifdef O_TMPFILE
    return ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
#else
    errno = EOPNOTSUPP;
    return -1;
#endif
}

// Gives the unnamed file a temporary name beside the target.
bool NameUnnamed(int fd, const std::string& temporary) {
    if (::linkat(fd, "", AT_FDCWD, temporary.c_str(), AT_EMPTY_PATH) == 0) return true;
    // Without the capability AT_EMPTY_PATH needs, the descriptor's /proc link names it.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

std::string RandomSuffix() {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::uint8_t bytes[6];
    VFileDescriptor random(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (random.Get() < 0 || ::read(random.Get(), bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) {
        const unsigned long seed =
            static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(std::time(nullptr));
        for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<std::uint8_t>(seed >> (i * 5));
    }
    std::string suffix;
    for (std::uint8_t byte : bytes) suffix.push_back(kLetters[byte % (sizeof kLetters - 1)]);
    return suffix;
}

}  // namespace

bool VUserConfigDirectory(std::string& directory, std::string& error) {
    // A relative XDG_CONFIG_HOME is not valid and is ignored, as for every XDG variable.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') {
        directory = config;
        return true;
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        directory = std::string(home) + "/.config";
        return true;
    }
    // No usable HOME: the account database knows the home directory.
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        directory = std::string(found->pw_dir) + "/.config";
        return true;
    }
    error =
        "cannot find the user's configuration directory: XDG_CONFIG_HOME and HOME are not absolute paths, "
        "and the account has no home directory";
    return false;
}

VReadStatus VReadFile(const std::string& path, const VReadOptions& options, std::vector<std::uint8_t>& bytes,
                      std::string& reason) {
    bytes.clear();
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (options.followLinks ? 0 : O_NOFOLLOW);
    VFileDescriptor file(::open(path.c_str(), flags));
    if (file.Get() < 0) {
        const int error = errno;
        if (error == ENOENT) return VReadStatus::Absent;
        reason = error == ELOOP && !options.followLinks ? "is a symbolic link, not a file" : ErrorText(error);
        return VReadStatus::Unreadable;
    }
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0) {
        reason = ErrorText(errno);
        return VReadStatus::Unreadable;
    }
    if (options.requirePrivate) {
        reason = TrustProblem(info);
        if (!reason.empty()) return VReadStatus::Untrusted;
    }
    if (!S_ISREG(info.st_mode)) {
        reason = KindText(info.st_mode);
        return VReadStatus::Unreadable;
    }
    if (static_cast<std::uintmax_t>(info.st_size) > options.limit) {
        reason = "is larger than " + std::to_string(options.limit) + " bytes";
        return VReadStatus::Unreadable;
    }
    // The size is checked again while reading: the file may grow under the reader.
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            if (bytes.size() > options.limit) {
                reason = "is larger than " + std::to_string(options.limit) + " bytes";
                bytes.clear();
                return VReadStatus::Unreadable;
            }
            bytes.resize(std::min(bytes.size() + 4096, options.limit + 1));
        }
        const ssize_t got = ::read(file.Get(), bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            reason = ErrorText(errno);
            bytes.clear();
            return VReadStatus::Unreadable;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return VReadStatus::Read;
}

std::string VDirectoryTrustProblem(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return errno == ENOENT ? std::string() : "cannot be used: " + ErrorText(errno);
    if (!S_ISDIR(info.st_mode)) return "is not a directory";
    return TrustProblem(info);
}

std::string VFileTrustProblem(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return errno == ENOENT ? std::string() : "cannot be used: " + ErrorText(errno);
    if (S_ISLNK(info.st_mode)) return {};
    return TrustProblem(info);
}

bool VMakePrivateDirectories(const std::string& path, std::string& error) {
    // One mkdir per component, from the top: a loop that cannot run longer than the path.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot create " + part + ": " + ErrorText(errno);
            return false;
        }
        if (slash == std::string::npos) break;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = path + " is not a directory";
        return false;
    }
    return true;
}

bool VWriteFileAtomically(const std::string& path, const void* data, std::size_t size, std::string& error) {
    // What stands at the name is replaced only when it is a file: a FIFO, a device or a
    // link to one (/dev/stdout, say) is someone's, and renaming over it would put a file in
    // its place.
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        error = "it " + KindText(existing.st_mode);
        return false;
    }
    std::string directory, name;
    SplitPath(path, directory, name);
    RemoveStaleTemporaries(directory, name);
    const std::string base = directory + "/" + TemporaryPrefix(name) + std::to_string(::getpid()) + "-";
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const auto fill = [&](int fd) { return ::fchmod(fd, 0600) == 0 && WriteAll(fd, bytes, size) && ::fsync(fd) == 0; };

    std::string temporary;
    // First a file without a name, named once it is whole: a writer killed before that
    // leaves nothing. A file system without such files, or a process that cannot name one
    // (no capability, no /proc), takes the named temporary below.
    {
        VFileDescriptor unnamed(OpenUnnamed(directory));
        if (unnamed.Get() >= 0) {
            if (!fill(unnamed.Get())) {
                error = "cannot write the file (" + ErrorText(errno) + ")";
                return false;
            }
            // A name beside the target, then the target's own: linkat cannot replace a file.
            for (int attempt = 0; attempt < 16 && temporary.empty(); ++attempt) {
                const std::string candidate = base + RandomSuffix();
                if (NameUnnamed(unnamed.Get(), candidate))
                    temporary = candidate;
                else if (errno != EEXIST)
                    break;
            }
        }
    }
    if (temporary.empty()) {
        temporary = base + "XXXXXX";
        VFileDescriptor named(::mkstemp(temporary.data()));
        if (named.Get() < 0) {
            error = "cannot create a file in " + directory + ": " + ErrorText(errno);
            return false;
        }
        if (!fill(named.Get()) || !named.Release()) {
            error = "cannot write the file (" + ErrorText(errno) + ")";
            ::unlink(temporary.c_str());
            return false;
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot replace the file (" + ErrorText(errno) + ")";
        ::unlink(temporary.c_str());
        return false;
    }
    // The new name itself survives a crash only once the directory is on disk.
    VFileDescriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Get() >= 0) ::fsync(folder.Get());
    return true;
}

std::string VMoveAside(const std::string& path, const std::string& label, std::string& error) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = path + "." + label + "-" + stamp;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const std::string aside = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST) continue;
            error = "cannot move " + path + " aside: " + ErrorText(errno);
            return {};
        }
        struct stat info {};
        if (::lstat(aside.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::chmod(aside.c_str(), 0600);
        return aside;
    }
    error = "cannot move " + path + " aside: too many copies named " + base;
    return {};
}

std::intptr_t VExclusiveLock::LockFileTraits::Invalid() { return -1; }
void VExclusiveLock::LockFileTraits::Release(std::intptr_t file) { ::close(static_cast<int>(file)); }

VExclusiveLock::~VExclusiveLock() { Release(); }

bool VExclusiveLock::Acquire(const std::string& path, std::string& error, const std::function<void()>& waiting) {
    Release();
    VFileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!file) {
        error = "cannot open the lock file " + path + ": " + ErrorText(errno);
        return false;
    }
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "the lock file " + path + " is not a regular file";
        return false;
    }
    if (::flock(file.Get(), LOCK_EX | LOCK_NB) == 0) {
        file_.Reset(file.Detach());
        return true;
    }
    if (errno == EWOULDBLOCK && waiting) waiting();
    while (::flock(file.Get(), LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        error = "cannot lock " + path + ": " + ErrorText(errno);
        return false;
    }
    file_.Reset(file.Detach());
    return true;
}

void VExclusiveLock::Release() { file_.Reset(); }

}  // namespace Marigold::PrivateFiles
