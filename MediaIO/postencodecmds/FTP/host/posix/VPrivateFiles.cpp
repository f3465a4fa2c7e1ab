// POSIX only. The user's private files on POSIX (Linux): the XDG configuration directory,
// trust by owner and mode (the rule OpenSSH applies to its files), files without a name
// (O_TMPFILE) that are linked in once whole, getrandom, flock.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <system_error>

#include "../VPrivateFiles.h"
#include "../VPrivateFilesPlatform.h"
#include "VHandles.h"

namespace Marigold::PrivateFiles {

namespace {

constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool IsAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why a file or directory cannot be trusted, as the words that follow its name ("is owned
// by another user (uid 1234)"); empty when it can: it is the user's or root's, and group
// and others may do nothing with it beyond what others may.
std::string Distrust(const struct stat& info, VOthersMay others) {
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        return "is owned by another user (uid " + std::to_string(info.st_uid) + ")";
    const mode_t forbidden = others == VOthersMay::Read ? (S_IWGRP | S_IWOTH) : (S_IRWXG | S_IRWXO);
    if ((info.st_mode & forbidden) != 0)
        return std::string(others == VOthersMay::Read ? "is writable" : "is readable or writable") +
               " by group or others (mode " + ModeText(info.st_mode) + ")";
    return {};
}

std::string KindText(mode_t mode) {
    if (S_ISDIR(mode)) return "is a directory, not a file";
    if (S_ISFIFO(mode)) return "is a FIFO, not a file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a file";
    if (S_ISSOCK(mode)) return "is a socket, not a file";
    return "is not a regular file";
}

std::string HomeFromAccount() {
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || found->pw_dir == nullptr) return {};
        return found->pw_dir;
    }
}

// Opened without blocking (a FIFO would otherwise wait for a writer) and without becoming
// a controlling terminal; -1 with errno set when it cannot be.
int OpenForReading(int at, const std::string& name, bool followLinks) {
    return ::openat(at, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
}

enum class VRead { Whole, TooLarge, Failed };

// Reads the opened file of this size whole, never more than limit bytes: a larger file is
// not read at all, and the size is checked again while reading, since the file may grow
// under the reader. Failed leaves errno set.
VRead ReadWhole(int fd, std::uintmax_t size, std::size_t limit, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    if (size > limit) return VRead::TooLarge;
    bytes.assign(static_cast<std::size_t>(size) + 1, 0);
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            if (bytes.size() > limit) {
                bytes.clear();
                return VRead::TooLarge;
            }
            bytes.resize(std::min(bytes.size() + 4096, limit + 1));
        }
        const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            bytes.clear();
            errno = error;
            return VRead::Failed;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return VRead::Whole;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
    const auto* at = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, at, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Writes the bytes whole into the new file, private to the user whatever the umask allows,
// and makes them reach the disk; errno holds the reason of a failure.
bool FillPrivateFile(int fd, const void* data, std::size_t size) {
    return ::fchmod(fd, 0600) == 0 && WriteAll(fd, data, size) && ::fsync(fd) == 0;
}

// Letters for a temporary's name: they need only make a name that no other writer takes,
// and a taken one is refused (O_EXCL, linkat), so a failed random source falls back to
// the process, the time and a count.
std::string RandomLetters(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    try {
        VRandomBytes(bytes.data(), bytes.size());
    } catch (const std::system_error&) {
        static unsigned long calls = 0;
        unsigned long seed = static_cast<unsigned long>(::getpid()) * 2654435761u ^
                             static_cast<unsigned long>(std::time(nullptr)) ^ ++calls * 40503u;
        for (unsigned char& byte : bytes) {
            byte = static_cast<unsigned char>(seed);
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        }
    }
    std::string letters;
    for (const unsigned char byte : bytes) letters += kLetters[byte % (sizeof kLetters - 1)];
    return letters;
}

// How a write meets a name that is taken: the key file is created once and then never
// replaced (Keep); the store's files are replaced as a whole (Replace).
enum class VIfTaken { Keep, Replace };

// Each kind of write names its temporaries in its own way, and knows which of them a
// writer left that will never finish: a created file's are hidden (".<name>.tmp-" and
// twelve letters) and count as left once ten minutes old, since the key file is shared by
// every process of the user, whatever process namespace it runs in; a replaced file's carry
// their writer's process id ("<name>.tmp-<pid>-" and six letters) and are left once no
// process has that id.
class VTemporaries {
public:
    VTemporaries(const std::string& name, VIfTaken ifTaken)
        : ifTaken_(ifTaken),
          prefix_(ifTaken == VIfTaken::Keep ? "." + name + ".tmp-" : name + ".tmp-" + std::to_string(::getpid()) + "-"),
          pattern_(ifTaken == VIfTaken::Keep ? "." + name + ".tmp-" : name + ".tmp-") {}

    std::string Next() const { return prefix_ + RandomLetters(ifTaken_ == VIfTaken::Keep ? 12 : 6); }

    bool Left(const std::string& entry, const struct stat& info) const {
        if (entry.compare(0, pattern_.size(), pattern_) != 0) return false;
        const std::string rest = entry.substr(pattern_.size());
        if (ifTaken_ == VIfTaken::Keep) {
            constexpr std::time_t kStaleSeconds = 10 * 60;  // a live writer links its file within moments
            return rest.size() == 12 && rest.find_first_not_of(kLetters) == std::string::npos &&
                   std::time(nullptr) - info.st_mtime >= kStaleSeconds;
        }
        const std::size_t dash = rest.find('-');
        if (dash == 0 || dash == std::string::npos || rest.size() - dash - 1 != 6) return false;
        if (rest.find_first_not_of("0123456789") != dash) return false;
        const long pid = std::strtol(rest.substr(0, dash).c_str(), nullptr, 10);
        if (pid <= 0 || pid == ::getpid()) return false;
        return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    }

private:
    VIfTaken ifTaken_;
    std::string prefix_;   // of this writer's temporaries
    std::string pattern_;  // of every writer's temporaries of the name
};

// Removes the temporaries of the name that writers which will never finish left in the
// directory: the user's own regular files only.
void RemoveLeftTemporaries(int directory, const VTemporaries& temporaries) {
    VFileDescriptor listing(::dup(directory));
    if (!listing) return;
    VDirectoryStream entries(::fdopendir(listing.Get()));
    if (!entries) return;
    listing.Detach();  // the stream closes it
    std::vector<std::string> left;
    while (const dirent* entry = ::readdir(entries.Get())) {
        const std::string name = entry->d_name;
        struct stat info {};
        if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && temporaries.Left(name, info)) left.push_back(name);
    }
    entries.Release();
    for (const std::string& name : left) ::unlinkat(directory, name.c_str(), 0);
}

// Links a file without a name under name: through /proc, which needs no privilege, or by
// the descriptor itself, which does. errno holds the reason of a failure.
bool LinkUnnamed(int fd, int directory, const std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), directory, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) return false;
    return ::linkat(fd, "", directory, name.c_str(), AT_EMPTY_PATH) == 0;
}

// Where a whole-file write stopped: the step and its errno, and the temporary it made.
struct VWriteFailure {
    enum class Step { None, Write, Temporary, Name } step = Step::None;
    int error = 0;
    std::string temporary;
};

// Writes the bytes whole into a new private file of the directory and gives it the name:
// a file without a name until it is whole, so that a writer killed before then leaves
// nothing; where the file system cannot make one, or the process cannot link one (no
// /proc, no privilege), a named temporary. Keep links it only where the name is free (of
// two creators the first wins: Exists for the other); Replace renames it over the file.
VFileResult WriteWhole(int directory, const std::string& name, const void* data, std::size_t size, VIfTaken ifTaken,
                       VWriteFailure& failure) {
    const VTemporaries temporaries(name, ifTaken);
    RemoveLeftTemporaries(directory, temporaries);
    const auto fail = [&](VWriteFailure::Step step, int error) {
        failure.step = step;
        failure.error = error;
        return VFileResult::Failed;
    };

    std::string temporary;
    {
        VFileDescriptor unnamed(::openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        if (unnamed) {
            if (!FillPrivateFile(unnamed.Get(), data, size)) return fail(VWriteFailure::Step::Write, errno);
            if (ifTaken == VIfTaken::Keep) {
                if (LinkUnnamed(unnamed.Get(), directory, name)) {
                    ::fsync(directory);
                    return VFileResult::Done;
                }
                if (errno == EEXIST) return VFileResult::Exists;
            } else {
                // A name beside the target first: linkat cannot replace a file.
                for (int attempt = 0; attempt < 16 && temporary.empty(); ++attempt) {
                    const std::string candidate = temporaries.Next();
                    if (LinkUnnamed(unnamed.Get(), directory, candidate))
                        temporary = candidate;
                    else if (errno != EEXIST)
                        break;
                }
            }
        }
    }
    if (temporary.empty()) {
        VFileDescriptor file;
        for (int attempt = 0; attempt < 16 && !file; ++attempt) {
            temporary = temporaries.Next();
            file.Reset(
                ::openat(directory, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!file && errno != EEXIST) break;
        }
        if (!file) {
            failure.temporary = temporary;
            return fail(VWriteFailure::Step::Temporary, errno);
        }
        const bool filled = FillPrivateFile(file.Get(), data, size);
        const int fillError = errno;
        if (!filled || !file.Release()) {
            const int error = filled ? errno : fillError;
            ::unlinkat(directory, temporary.c_str(), 0);
            return fail(VWriteFailure::Step::Write, error);
        }
    }
    const int named = ifTaken == VIfTaken::Keep ? ::linkat(directory, temporary.c_str(), directory, name.c_str(), 0)
                                                : ::renameat(directory, temporary.c_str(), directory, name.c_str());
    const int error = errno;
    if (ifTaken == VIfTaken::Keep || named != 0) ::unlinkat(directory, temporary.c_str(), 0);
    if (named != 0) {
        if (ifTaken == VIfTaken::Keep && error == EEXIST) return VFileResult::Exists;
        return fail(VWriteFailure::Step::Name, error);
    }
    // The new name itself survives a crash only once the directory is on disk.
    ::fsync(directory);
    return VFileResult::Done;
}

// Where making a path's directories stopped: the component, what was wrong with it, and
// the component after it (empty for the last).
struct VMakeFailure {
    enum class Kind { Refused, NotDirectory, DanglingLink } kind = Kind::Refused;
    std::string component;
    std::string next;
    int error = 0;
};

// Makes the path's directories from the top down, each component once, each new one with
// mode 0700 (whatever the umask would take away): the parent of every mkdir has been seen
// to be a directory, so a refusal there is the answer and is never retried.
bool MakeDirectories(const std::string& path, VMakeFailure& failure) {
    std::vector<std::string> components;
    for (std::size_t end = 0; end != std::string::npos;) {
        end = path.find('/', end + 1);
        std::string prefix = path.substr(0, end);
        if (!prefix.empty() && prefix.back() != '/') components.push_back(std::move(prefix));  // not "//"
    }
    for (std::size_t i = 0; i < components.size(); ++i) {
        const std::string& component = components[i];
        const auto fail = [&](VMakeFailure::Kind kind, int error) {
            failure = {kind, component, i + 1 < components.size() ? components[i + 1] : std::string(), error};
            return false;
        };
        if (::mkdir(component.c_str(), 0700) == 0) {
            if (::chmod(component.c_str(), 0700) != 0) return fail(VMakeFailure::Kind::Refused, errno);
            continue;
        }
        if (errno != EEXIST) return fail(VMakeFailure::Kind::Refused, errno);
        struct stat info {};
        if (::stat(component.c_str(), &info) != 0) {
            const int error = errno;
            struct stat link {};
            if (error == ENOENT && ::lstat(component.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
                return fail(VMakeFailure::Kind::DanglingLink, ENOENT);
            return fail(VMakeFailure::Kind::NotDirectory, error);
        }
        if (!S_ISDIR(info.st_mode)) return fail(VMakeFailure::Kind::NotDirectory, ENOTDIR);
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

// The key file's words: the path first.
std::string WithReason(const std::string& path, int error) { return path + ": " + VErrorText(error); }

// The key file's directory, opened for the calls relative to it, when it is private; the
// file operations that follow stay inside the directory that was checked.
VFileResult OpenPrivateDirectory(const std::string& directory, VFileDescriptor& out, std::string& problem) {
    if (!IsAbsolute(directory)) {
        problem = directory + ": not an absolute path";
        return VFileResult::Failed;
    }
    VFileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        const int error = errno;
        problem = WithReason(directory, error);
        return error == ENOENT ? VFileResult::Missing : VFileResult::Failed;
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) {
        problem = WithReason(directory, errno);
        return VFileResult::Failed;
    }
    if (const std::string distrust = Distrust(info, VOthersMay::Read); !distrust.empty()) {
        problem = directory + ": the directory " + distrust;
        return VFileResult::Unsafe;
    }
    out = std::move(fd);
    return VFileResult::Done;
}

}  // namespace

std::optional<std::string> VGetEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool VUserConfigDirectory(std::string& directory, std::string& error) {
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
    error =
        "no configuration directory: XDG_CONFIG_HOME and HOME are not absolute paths, and the account has no "
        "home directory";
    return false;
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

VReadStatus VReadFile(const std::string& path, const VReadOptions& options, std::vector<std::uint8_t>& bytes,
                      std::string& reason) {
    bytes.clear();
    VFileDescriptor file(OpenForReading(AT_FDCWD, path, options.followLinks));
    if (!file) {
        const int error = errno;
        if (error == ENOENT) return VReadStatus::Absent;
        reason = error == ELOOP && !options.followLinks ? "is a symbolic link, not a file" : VErrorText(error);
        return VReadStatus::Unreadable;
    }
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0) {
        reason = VErrorText(errno);
        return VReadStatus::Unreadable;
    }
    if (options.requirePrivate) {
        reason = Distrust(info, VOthersMay::Read);
        if (!reason.empty()) return VReadStatus::Untrusted;
    }
    if (!S_ISREG(info.st_mode)) {
        reason = KindText(info.st_mode);
        return VReadStatus::Unreadable;
    }
    switch (ReadWhole(file.Get(), static_cast<std::uintmax_t>(info.st_size), options.limit, bytes)) {
    case VRead::Whole:
        return VReadStatus::Read;
    case VRead::TooLarge:
        reason = "is larger than " + std::to_string(options.limit) + " bytes";
        return VReadStatus::Unreadable;
    case VRead::Failed:
        reason = VErrorText(errno);
        return VReadStatus::Unreadable;
    }
    return VReadStatus::Unreadable;
}

std::string VDirectoryTrustProblem(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return errno == ENOENT ? std::string() : "cannot be used: " + VErrorText(errno);
    if (!S_ISDIR(info.st_mode)) return "is not a directory";
    return Distrust(info, VOthersMay::Read);
}

std::string VFileTrustProblem(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return errno == ENOENT ? std::string() : "cannot be used: " + VErrorText(errno);
    if (S_ISLNK(info.st_mode)) return {};
    return Distrust(info, VOthersMay::Read);
}

bool VMakePrivateDirectories(const std::string& path, std::string& error) {
    VMakeFailure failure;
    if (MakeDirectories(path, failure)) return true;
    if (failure.kind == VMakeFailure::Kind::Refused)
        error = "cannot create " + failure.component + ": " + VErrorText(failure.error);
    else if (failure.next.empty())
        error = path + " is not a directory";
    else
        error = "cannot create " + failure.next + ": " + VErrorText(failure.error);
    return false;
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
    const VFileDescriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    VWriteFailure failure;
    if (!folder) {
        failure.step = VWriteFailure::Step::Temporary;
        failure.error = errno;
    } else if (WriteWhole(folder.Get(), name, data, size, VIfTaken::Replace, failure) == VFileResult::Done) {
        return true;
    }
    switch (failure.step) {
    case VWriteFailure::Step::Temporary:
        error = "cannot create a file in " + directory + ": " + VErrorText(failure.error);
        break;
    case VWriteFailure::Step::Name:
        error = "cannot replace the file (" + VErrorText(failure.error) + ")";
        break;
    case VWriteFailure::Step::None:
    case VWriteFailure::Step::Write:
        error = "cannot write the file (" + VErrorText(failure.error) + ")";
        break;
    }
    return false;
}

std::tm Platform::UtcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    return utc;
}

bool Platform::MoveWithoutReplacing(const std::string& from, const std::string& to, bool& taken, std::string& reason) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        taken = errno == EEXIST;
        reason = VErrorText(errno);
        return false;
    }
    struct stat info {};
    if (::lstat(to.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::chmod(to.c_str(), 0600);
    return true;
}

std::intptr_t VExclusiveLock::LockFileTraits::Invalid() { return -1; }
void VExclusiveLock::LockFileTraits::Release(std::intptr_t file) { ::close(static_cast<int>(file)); }

VExclusiveLock::~VExclusiveLock() { Release(); }

namespace {

// The process that holds a lock on the file, as /proc/locks lists it (the device and inode
// of each lock's file), with its command name; empty when none is listed.
std::string LockHolder(const struct stat& file) {
    std::ifstream locks("/proc/locks");
    std::string line;
    char device[32];
    std::snprintf(device, sizeof device, "%02x:%02x:", major(file.st_dev), minor(file.st_dev));
    const std::string where = device + std::to_string(file.st_ino);
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->".
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, place;
        if (!(fields >> number >> kind >> mode >> access >> pid >> place) || kind == "->" || place != where) continue;
        std::ifstream comm("/proc/" + pid + "/comm");
        std::string name;
        std::getline(comm, name);
        return "process " + pid + (name.empty() ? std::string() : " (" + name + ")");
    }
    return std::string();
}

}  // namespace

VLockResult VExclusiveLock::Acquire(const std::string& path, std::chrono::milliseconds limit, std::string& error,
                                    const std::function<void(const std::string& holder)>& waiting) {
    Release();
    VFileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!file) {
        error = "cannot open the lock file " + path + ": " + VErrorText(errno);
        return VLockResult::Failed;
    }
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "the lock file " + path + " is not a regular file";
        return VLockResult::Failed;
    }
    // Tried again and again until the limit, rather than waited for: a holder that never
    // lets go must not keep us waiting without end.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (bool first = true;; first = false) {
        if (::flock(file.Get(), LOCK_EX | LOCK_NB) == 0) {
            file_.Reset(file.Detach());
            return VLockResult::Locked;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            error = "cannot lock " + path + ": " + VErrorText(errno);
            return VLockResult::Failed;
        }
        if (first && waiting) waiting(LockHolder(info));
        if (std::chrono::steady_clock::now() >= deadline) {
            const std::string holder = LockHolder(info);
            error = holder.empty() ? std::string("another process") : holder;
            return VLockResult::TimedOut;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void VExclusiveLock::Release() { file_.Reset(); }

VFileResult VReadPrivateFile(const std::string& directory, const std::string& name, std::size_t limit,
                             std::string& text, std::string& problem) {
    text.clear();
    VFileDescriptor folder;
    if (const VFileResult opened = OpenPrivateDirectory(directory, folder, problem); opened != VFileResult::Done)
        return opened;

    const std::string path = directory + "/" + name;
    VFileDescriptor file(OpenForReading(folder.Get(), name, false));
    if (!file) {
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
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0) {
        problem = WithReason(path, errno);
        return VFileResult::Failed;
    }
    if (!S_ISREG(info.st_mode)) {
        problem = path + ": not a regular file";
        return VFileResult::Unsafe;
    }
    if (const std::string distrust = Distrust(info, VOthersMay::Nothing); !distrust.empty()) {
        problem = path + ": the file " + distrust;
        return VFileResult::Unsafe;
    }
    std::vector<std::uint8_t> bytes;
    switch (ReadWhole(file.Get(), static_cast<std::uintmax_t>(info.st_size), limit, bytes)) {
    case VRead::Whole:
        text.assign(bytes.begin(), bytes.end());
        return VFileResult::Done;
    case VRead::TooLarge:
        problem = path + ": larger than " + std::to_string(limit) + " bytes";
        return VFileResult::Failed;
    case VRead::Failed:
        problem = WithReason(path, errno);
        return VFileResult::Failed;
    }
    return VFileResult::Failed;
}

bool VCreatePrivateDirectories(const std::string& path, std::string& problem) {
    if (!IsAbsolute(path)) {
        problem = path + ": not an absolute path";
        return false;
    }
    VMakeFailure failure;
    if (MakeDirectories(path, failure)) return true;
    problem = failure.kind == VMakeFailure::Kind::DanglingLink ? failure.component + ": a symbolic link to nothing"
                                                               : WithReason(failure.component, failure.error);
    return false;
}

VFileResult VCreatePrivateFile(const std::string& directory, const std::string& name, std::string_view content,
                               std::string& problem) {
    VFileDescriptor folder;
    if (const VFileResult opened = OpenPrivateDirectory(directory, folder, problem); opened != VFileResult::Done)
        return opened == VFileResult::Missing ? VFileResult::Failed : opened;
    VWriteFailure failure;
    const VFileResult written = WriteWhole(folder.Get(), name, content.data(), content.size(), VIfTaken::Keep, failure);
    if (written == VFileResult::Failed)
        problem = failure.step == VWriteFailure::Step::Temporary
                      ? WithReason(directory + "/" + failure.temporary, failure.error)
                      : WithReason(directory + "/" + name, failure.error);
    return written;
}

}  // namespace Marigold::PrivateFiles
