// POSIX only.
// The user's private files on POSIX.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <vector>

#include "../VUserFiles.h"
#include "../../host/posix/VHandles.h"

namespace Marigold {

namespace {

// A temporary of ours: ".<name>.tmp-" and twelve characters of kTemporaryAlphabet.
constexpr char kTemporaryMark[] = ".tmp-";
constexpr char kTemporaryAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kTemporarySuffix = 12;
// A temporary this old belongs to a writer that was killed: a live one links its file
// within moments of making the temporary.
constexpr std::time_t kStaleTemporarySeconds = 10 * 60;

bool IsAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string WithReason(const std::string& path, int error) { return path + ": " + VErrorText(error); }

std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Owned by the user or by root, and nothing of mode taken by group or others.
bool OwnerAndModeProblem(const std::string& path, const struct stat& status, mode_t forbidden, const char* what,
                         std::string& problem) {
    if (status.st_uid != ::geteuid() && status.st_uid != 0) {
        problem = path + ": the " + what + " is owned by another user (uid " + std::to_string(status.st_uid) + ")";
        return true;
    }
    if ((status.st_mode & forbidden) != 0) {
        problem = path + ": the " + what + " is " + (forbidden == 022 ? "writable" : "readable or writable") +
                  " by group or others (mode " + ModeText(status.st_mode) + ")";
        return true;
    }
    return false;
}

// The directory, opened for the calls relative to it, when it is private; the file
// operations that follow stay inside the directory that was checked.
VFileResult OpenPrivateDirectory(const std::string& directory, VFileDescriptor& out, std::string& problem) {
    if (!IsAbsolute(directory)) {
        problem = directory + ": not an absolute path";
        return VFileResult::Failed;
    }
    VFileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0) {
        const int error = errno;
        problem = WithReason(directory, error);
        return error == ENOENT ? VFileResult::Missing : VFileResult::Failed;
    }
    struct stat status {};
    if (::fstat(fd.Get(), &status) != 0) {
        problem = WithReason(directory, errno);
        return VFileResult::Failed;
    }
    if (OwnerAndModeProblem(directory, status, 022, "directory", problem)) return VFileResult::Unsafe;
    out.Reset(fd.Detach());
    return VFileResult::Done;
}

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

std::string HomeFromAccount() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (true) {
        const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || found->pw_dir == nullptr) return {};
        return found->pw_dir;
    }
}

bool IsOurTemporary(const std::string& entry, const std::string& prefix) {
    if (entry.size() != prefix.size() + kTemporarySuffix || entry.compare(0, prefix.size(), prefix) != 0) return false;
    for (std::size_t i = prefix.size(); i < entry.size(); ++i)
        if (entry[i] == '\0' || std::strchr(kTemporaryAlphabet, entry[i]) == nullptr) return false;
    return true;
}

// Removes the temporaries that killed writers of this name left in the directory.
void RemoveStaleTemporaries(int directory, const std::string& prefix) {
    VFileDescriptor listing(::dup(directory));
    if (!listing) return;
    VDirectoryStream entries(::fdopendir(listing.Get()));
    if (!entries) return;
    listing.Detach();  // the stream closes it
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(entries.Get())) {
        const std::string name = entry->d_name;
        if (!IsOurTemporary(name, prefix)) continue;
        struct stat status {};
        if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && now - status.st_mtime >= kStaleTemporarySeconds)
            stale.push_back(name);
    }
    entries.Release();
    for (const std::string& name : stale) ::unlinkat(directory, name.c_str(), 0);
}

std::string RandomSuffix() {
    unsigned char bytes[kTemporarySuffix];
    VRandomBytes(bytes, sizeof bytes);
    std::string suffix;
    for (unsigned char byte : bytes) suffix += kTemporaryAlphabet[byte % (sizeof kTemporaryAlphabet - 1)];
    return suffix;
}

// Writes content whole into the new file and makes it reach the disk.
bool FillPrivateFile(int fd, std::string_view content) {
    return ::fchmod(fd, 0600) == 0 && WriteAll(fd, content) && ::fsync(fd) == 0;
}

// Links an unnamed file under name: through /proc, which needs no privilege, or by the
// descriptor itself, which does. errno holds the reason of a failure.
bool LinkUnnamedFile(int fd, int directory, const char* name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), directory, name, AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) return false;
    return ::linkat(fd, "", directory, name, AT_EMPTY_PATH) == 0;
}

}  // namespace

std::optional<std::string> VGetEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool VUserConfigDirectory(std::string& directory, std::string& problem) {
    if (auto config = VGetEnvironment("XDG_CONFIG_HOME"); config && IsAbsolute(*config)) {
        directory = *config;
        return true;
    }
    if (auto home = VGetEnvironment("HOME"); home && IsAbsolute(*home)) {
        directory = *home + "/.config";
        return true;
    }
    // No usable HOME: the account database knows the home directory.
    if (const std::string home = HomeFromAccount(); IsAbsolute(home)) {
        directory = home + "/.config";
        return true;
    }
    problem =
        "no configuration directory: XDG_CONFIG_HOME and HOME are not absolute paths "
        "and the account has no home directory";
    return false;
}

VFileResult VReadPrivateFile(const std::string& directory, const std::string& name, std::size_t limit,
                             std::string& text, std::string& problem) {
    text.clear();
    VFileDescriptor folder;
    if (const VFileResult opened = OpenPrivateDirectory(directory, folder, problem); opened != VFileResult::Done)
        return opened;

    const std::string path = directory + "/" + name;
    // Never blocking: a FIFO in the file's place would otherwise wait for a writer.
    VFileDescriptor file(::openat(folder.Get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (file.Get() < 0) {
        const int error = errno;
        if (error == ENOENT) return VFileResult::Missing;
        if (error == ELOOP) {
            problem = path + ": the file is a symbolic link";
            return VFileResult::Unsafe;
        }
        if (error == ENXIO) {  // a socket, or a device without a driver
            problem = path + ": not a regular file";
            return VFileResult::Unsafe;
        }
        problem = WithReason(path, error);
        return VFileResult::Failed;
    }
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0) {
        problem = WithReason(path, errno);
        return VFileResult::Failed;
    }
    if (!S_ISREG(status.st_mode)) {
        problem = path + ": not a regular file";
        return VFileResult::Unsafe;
    }
    if (OwnerAndModeProblem(path, status, 077, "file", problem)) return VFileResult::Unsafe;
    if (static_cast<std::uintmax_t>(status.st_size) > limit) {
        problem = path + ": larger than " + std::to_string(limit) + " bytes";
        return VFileResult::Failed;
    }

    // The size cap holds also for a file that grows while it is read.
    std::vector<char> buffer(limit + 1);
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t got = ::read(file.Get(), buffer.data() + filled, buffer.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            problem = WithReason(path, errno);
            return VFileResult::Failed;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > limit) {
        problem = path + ": larger than " + std::to_string(limit) + " bytes";
        return VFileResult::Failed;
    }
    text.assign(buffer.data(), filled);
    return VFileResult::Done;
}

bool VCreatePrivateDirectories(const std::string& path, std::string& problem) {
    if (!IsAbsolute(path)) {
        problem = path + ": not an absolute path";
        return false;
    }
    // From the root down, each component once: the parent of every mkdir has been seen to
    // be a directory, so a refusal there is the answer and is never retried.
    std::size_t end = 0;
    while (end != std::string::npos) {
        end = path.find('/', end + 1);
        const std::string prefix = path.substr(0, end);
        if (prefix.empty() || prefix.back() == '/') continue;  // "//" in the path
        if (::mkdir(prefix.c_str(), 0700) == 0) {
            // The umask may take more away than asked; the mode is exactly 0700.
            if (::chmod(prefix.c_str(), 0700) != 0) {
                problem = WithReason(prefix, errno);
                return false;
            }
            continue;
        }
        const int error = errno;
        if (error != EEXIST) {
            problem = WithReason(prefix, error);
            return false;
        }
        struct stat status {};
        if (::stat(prefix.c_str(), &status) != 0) {
            const int statError = errno;
            struct stat link {};
            if (statError == ENOENT && ::lstat(prefix.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
                problem = prefix + ": a symbolic link to nothing";
            else
                problem = WithReason(prefix, statError);
            return false;
        }
        if (!S_ISDIR(status.st_mode)) {
            problem = WithReason(prefix, ENOTDIR);
            return false;
        }
    }
    return true;
}

VFileResult VCreatePrivateFile(const std::string& directory, const std::string& name, std::string_view content,
                               std::string& problem) {
    VFileDescriptor folder;
    if (const VFileResult opened = OpenPrivateDirectory(directory, folder, problem); opened != VFileResult::Done)
        return opened == VFileResult::Missing ? VFileResult::Failed : opened;
    const std::string path = directory + "/" + name;
    const std::string prefix = "." + name + kTemporaryMark;
    RemoveStaleTemporaries(folder.Get(), prefix);

    // Unnamed until it is whole: a writer killed before the link leaves nothing. linkat
    // refuses an existing name, so the first of two creators wins and the other reads its
    // file.
    VFileDescriptor unnamed(::openat(folder.Get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (unnamed.Get() >= 0) {
        if (!FillPrivateFile(unnamed.Get(), content)) {
            problem = WithReason(path, errno);
            return VFileResult::Failed;
        }
        if (LinkUnnamedFile(unnamed.Get(), folder.Get(), name.c_str())) return VFileResult::Done;
        const int error = errno;
        if (error == EEXIST) return VFileResult::Exists;
        // Neither way of linking serves here (no /proc, no privilege): a named temporary.
    }

    std::string temporary;
    VFileDescriptor file;
    for (int attempt = 0; attempt < 8 && file.Get() < 0; ++attempt) {
        temporary = prefix + RandomSuffix();
        const int fd =
            ::openat(folder.Get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            file.Reset(fd);
        } else if (errno != EEXIST) {
            problem = WithReason(directory + "/" + temporary, errno);
            return VFileResult::Failed;
        }
    }
    if (file.Get() < 0) {
        problem = WithReason(directory + "/" + temporary, EEXIST);
        return VFileResult::Failed;
    }
    const bool written = FillPrivateFile(file.Get(), content);
    const int writeError = errno;
    if (!written || !file.Release()) {
        problem = WithReason(path, written ? errno : writeError);
        ::unlinkat(folder.Get(), temporary.c_str(), 0);
        return VFileResult::Failed;
    }
    const int linked = ::linkat(folder.Get(), temporary.c_str(), folder.Get(), name.c_str(), 0);
    const int error = errno;
    ::unlinkat(folder.Get(), temporary.c_str(), 0);
    if (linked == 0) return VFileResult::Done;
    if (error == EEXIST) return VFileResult::Exists;
    problem = WithReason(path, error);
    return VFileResult::Failed;
}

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
