// POSIX only.
// The watched folder on Linux: inotify, read by a thread of its own, and a read lease to
// tell whether a writer still has a file open.
#include "../FolderWatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "FTP/host/posix/VHandles.h"
#include "../Translate.h"

namespace Marigold::Cli::Platform {

namespace {

// The watched folder itself has the empty relative path, so an entry directly in it keeps its bare
// name: "" and "a.mp4" give "a.mp4", while "x" and "a.mp4" give "x/a.mp4".
std::string Joined(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

// "fs.inotify.max_user_watches = 8192", as sysctl names and shows it.
std::string LimitText(const char* name) {
    std::ifstream file(std::string("/proc/sys/fs/inotify/") + name);
    std::string value;
    // A limit that cannot be read still gives a complete message, with "?" for its value.
    if (!(file >> value)) value = "?";
    return std::string("fs.inotify.") + name + " = " + value;
}

std::string WatchProblem(int error) {
    // For inotify_add_watch, ENOSPC means the user's watch limit and not a full disk, so
    // strerror's "No space left on device" would mislead.
    if (error == ENOSPC)
        return VFill(VTr("the system's limit of inotify watches is reached ({limit}; raise it with sysctl)"),
                     {{"limit", LimitText("max_user_watches")}});
    return std::strerror(error);
}

}  // namespace

// Uses lstat, so a symbolic link is reported as neither regular nor folder, whatever it points to.
// If the path cannot be examined, the facts are returned as constructed, without exists being set
// here.
VFileFacts FileFacts(const std::string& path) {
    struct stat info {};
    VFileFacts facts;
    if (::lstat(path.c_str(), &info) != 0) return facts;
    facts.exists = true;
    facts.regular = S_ISREG(info.st_mode);
    facts.folder = S_ISDIR(info.st_mode);
    facts.size = static_cast<std::uint64_t>(info.st_size);
    // Nanoseconds since the epoch in one integer, so that two times compare directly: 2 s and 5 ns
    // become 2000000005.
    facts.modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return facts;
}

// Asks the kernel for a read lease, which it refuses with EAGAIN while the file is open for
// writing anywhere. The answer holds only for the moment of the call, as the lease is not kept.
VFileUse FileInUse(const std::string& path) {
    // The kernel tells a lease holder of a writer that comes along by a signal, SIGIO unless
    // said otherwise, whose default would end the program; the lease is given back at once
    // below, so the news is of no use.
    static const bool ignored = (::signal(SIGIO, SIG_IGN), true);
    (void)ignored;
    // A read lease needs a descriptor opened read-only. O_NONBLOCK keeps the open from hanging on
    // a FIFO without a writer, and O_NOFOLLOW makes a symbolic link fail here and so count as
    // Unknown.
    const VFileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!file) return VFileUse::Unknown;
    if (::fcntl(file.Get(), F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(file.Get(), F_SETLEASE, F_UNLCK);
        return VFileUse::Free;
    }
    // EAGAIN: open for writing somewhere. Anything else (another user's file, a file system
    // without leases): not known.
    return errno == EAGAIN ? VFileUse::Writing : VFileUse::Unknown;
}

// Calls entry for the direct children only, hidden ones included, in the order the file system
// gives them. A symbolic link to a folder is reported as not a folder.
bool ListFolder(const std::string& path, const std::function<void(const std::string& name, bool folder)>& entry,
                std::string& error) {
    const VDirectoryStream folder(::opendir(path.c_str()));
    if (!folder) {
        error = std::strerror(errno);
        return false;
    }
    while (const dirent* found = ::readdir(folder.Get())) {
        const std::string name = found->d_name;
        if (name == "." || name == "..") continue;
        bool isFolder = found->d_type == DT_DIR;
        // Some file systems do not fill in d_type, so the kind has to be looked up. lstat keeps
        // links apart from folders, just as DT_DIR does.
        if (found->d_type == DT_UNKNOWN) {
            struct stat info {};
            isFolder = ::lstat((path + "/" + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        }
        entry(name, isFolder);
    }
    return true;
}

// Resolves symbolic links as well as relative parts. This matters to the watch on the root, whose
// mask has IN_DONT_FOLLOW and would refuse a link. An empty result means failure, with the reason
// in error.
std::string AbsoluteFolder(const std::string& path, std::string& error) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        error = std::strerror(errno);
        return {};
    }
    struct stat info {};
    if (::stat(resolved, &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = VTr("not a folder");
        return {};
    }
    // Listing a folder needs read permission, and reaching the entries in it needs search
    // permission, so both are required.
    if (::access(resolved, R_OK | X_OK) != 0) {
        error = std::strerror(errno);
        return {};
    }
    return resolved;
}

// Tries XDG_STATE_HOME, then HOME, then the account's entry in the user database, and takes the
// first absolute path. The directory is only named, not created.
std::string UserStateDirectory(std::string& error) {
    // A relative XDG_STATE_HOME is not valid and is ignored, as for every XDG variable.
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') return state;
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state";
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no size, and 16384 bytes are used then. The strings
    // of entry point into this buffer, so the result is built before it goes out of scope.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, and only the null found tells that
    // case.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return std::string(found->pw_dir) + "/.local/state";
    error =
        VTr("cannot find the user's state directory: XDG_STATE_HOME and HOME are not absolute paths, and the "
            "account has no home directory");
    return {};
}

// The path is its own key here, so "A.mp4" and "a.mp4" stay two different files.
std::string PathKey(std::string path) { return path; }

// link creates the name in one step and fails if it already exists, so an existing file is not
// replaced. Both names must lie on the same file system.
bool LinkFile(const std::string& existing, const std::string& link, std::string& error) {
    if (::link(existing.c_str(), link.c_str()) == 0) return true;
    error = std::strerror(errno);
    return false;
}

// FTW_DEPTH visits a folder after its contents, which rmdir needs because it removes only empty
// folders. FTW_PHYS removes a symbolic link itself and does not descend into its target. Returning
// 0 goes on after an entry that could not be removed, and no failure is reported.
void RemoveTree(const std::string& path) {
    ::nftw(
        path.c_str(),
        [](const char* name, const struct stat*, int kind, FTW*) {
            if (kind == FTW_DP)
                ::rmdir(name);
            else
                ::unlink(name);
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

// Creates the last component only, open to the user alone; its parent must exist. A folder that is
// already there counts as success and keeps its mode, but a symbolic link to a folder does not.
bool MakeFolder(const std::string& path, std::string& error) {
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    struct stat info {};
    if (errno == EEXIST && ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
    error = std::strerror(errno);
    return false;
}

namespace {

// A reader thread turns inotify's records into VFolderEvent entries and puts them into pending_,
// from which Wait hands them to the caller. Paths in the events are relative to the watched
// folder. Start must succeed before events can arrive.
class VInotifyEvents final : public VFolderEvents {
public:
    VInotifyEvents(std::string folder, bool recursive) : folder_(std::move(folder)), recursive_(recursive) {}

    ~VInotifyEvents() override {
        // Set before the wake-up: in the other order the reader could consume the wake-up, still
        // see false and block in poll again, and join would not return.
        stopping_ = true;
        Wake();
        if (reader_.joinable()) reader_.join();
    }

    // The thread starts last, because Read uses both descriptors and the folder map without a
    // lock. Changes made while the sub-folders are being watched wait in the kernel's queue until
    // then. On failure no thread runs, which the destructor allows for.
    bool Start(std::string& error) {
        inotify_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!inotify_) {
            error = errno == EMFILE ? VFill(VTr("the system's limit of inotify instances is reached ({limit}; raise "
                                                "it with sysctl)"),
                                            {{"limit", LimitText("max_user_instances")}})
                                    : std::string(std::strerror(errno));
            return false;
        }
        wake_.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (!wake_) {
            error = std::strerror(errno);
            return false;
        }
        const int root = ::inotify_add_watch(inotify_.Get(), folder_.c_str(), Mask());
        if (root < 0) {
            error = WatchProblem(errno);
            return false;
        }
        root_ = root;
        folders_[root] = std::string();
        if (recursive_) WatchBelow(std::string());
        reader_ = std::thread([this] { Read(); });
        return true;
    }

    std::vector<VFolderEvent> Wait(std::chrono::steady_clock::time_point until) override {
        return pending_.Wait(until);
    }

    // Wakes both sides: the caller in Wait through pending_, and the reader in poll through the
    // eventfd. The descriptor is checked because the destructor also comes here after a Start that
    // failed early.
    void Wake() override {
        pending_.Wake();
        if (wake_) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(wake_.Get(), &one, sizeof one);
        }
    }

private:
    std::uint32_t Mask() const {
        // A file is announced when its writer closes it or when it is moved in, not when it is
        // created, so IN_CREATE is asked for only to learn of new sub-folders. IN_EXCL_UNLINK
        // drops events of files that were already unlinked but are still open.
        return IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
               IN_DONT_FOLLOW | IN_EXCL_UNLINK | (recursive_ ? IN_CREATE : 0);
    }

    void Push(VFolderEvent event) { pending_.Push(std::move(event)); }

    // Watches every folder below relative (not itself), depth first; a folder that cannot be
    // watched is said once and left to the scans.
    void WatchBelow(const std::string& relative) {
        // The names are collected first and descended into after the listing has ended, so one
        // directory stream is open at a time and not one for each level.
        std::vector<std::string> below;
        std::string error;
        ListFolder(
            Joined(folder_, relative),
            [&](const std::string& name, bool folder) {
                if (folder && name[0] != '.') below.push_back(Joined(relative, name));
            },
            error);
        for (const std::string& sub : below) {
            if (stopping_) return;
            if (Watch(sub)) WatchBelow(sub);
        }
    }

    bool Watch(const std::string& relative) {
        const int watch = ::inotify_add_watch(inotify_.Get(), (folder_ + "/" + relative).c_str(), Mask());
        if (watch < 0) {
            // A folder that went again before it could be watched needs no word.
            if (errno != ENOENT && errno != ENOTDIR) {
                Push({VFolderEvent::Unwatched, relative, true, WatchProblem(errno)});
            }
            return false;
        }
        // inotify returns the same descriptor for a folder it already watches, so a folder found
        // both by an event and by a listing just gets its entry written again.
        folders_[watch] = relative;
        return true;
    }

    // Drops the folder and what lies below it, since a watch follows a folder that is moved away
    // and would go on reporting under the old path. The slash in the prefix matters: removing "a"
    // drops "a" and "a/b" but keeps "ab".
    void Unwatch(const std::string& relative) {
        const std::string prefix = relative + "/";
        for (auto it = folders_.begin(); it != folders_.end();) {
            if (it->first != root_ && (it->second == relative || it->second.compare(0, prefix.size(), prefix) == 0)) {
                ::inotify_rm_watch(inotify_.Get(), it->first);
                it = folders_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void Handle(const inotify_event& event) {
        // Must come before the lookup: an overflow record has the descriptor -1, which is not in
        // the map, and would be dropped there.
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            Push({VFolderEvent::Overflow, std::string()});
            return;
        }
        const auto where = folders_.find(event.wd);
        // Events still queued for a watch that Unwatch removed end here, as does the IN_IGNORED
        // that the removal itself causes.
        if (where == folders_.end()) return;
        // A deleted root can give IN_DELETE_SELF and then IN_IGNORED, so WatchedGone may be pushed
        // more than once.
        if (event.wd == root_ && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
            Push({VFolderEvent::WatchedGone, std::string()});
            return;
        }
        if ((event.mask & IN_IGNORED) != 0) {
            folders_.erase(where);
            return;
        }
        // Events about a watched sub-folder itself carry no name; its removal is handled through
        // the named event from its parent.
        if (event.len == 0) return;
        const std::string name = event.name;
        const std::string path = Joined(where->second, name);
        const bool folder = (event.mask & IN_ISDIR) != 0;
        if (folder) {
            if (!recursive_ || name[0] == '.') return;
            if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
                // The watch is set before the folder is listed, so a sub-folder created meanwhile
                // shows up in the listing, in an event or in both. FolderAdded follows once the
                // watches are tried, because files that were inside earlier gave no event of their
                // own.
                if (Watch(path)) WatchBelow(path);
                Push({VFolderEvent::FolderAdded, path, true});
            } else if ((event.mask & (IN_MOVED_FROM | IN_DELETE)) != 0) {
                Unwatch(path);
                Push({VFolderEvent::Removed, path, true});
            }
            return;
        }
        if ((event.mask & IN_CLOSE_WRITE) != 0) Push({VFolderEvent::Written, path});
        if ((event.mask & IN_MOVED_TO) != 0) Push({VFolderEvent::Arrived, path});
        // A rename within the watched tree therefore gives Removed for the old path and Arrived
        // for the new one.
        if ((event.mask & (IN_MOVED_FROM | IN_DELETE)) != 0) Push({VFolderEvent::Removed, path});
    }

    void Read() {
        // inotify writes whole records into the buffer, which are read in place, so it needs the
        // alignment of inotify_event.
        alignas(inotify_event) char buffer[64 * 1024];
        pollfd watched[2] = {{inotify_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
        while (!stopping_) {
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if ((watched[1].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                // Reading resets the eventfd's counter; left as it is, it would make every later
                // poll return at once.
                [[maybe_unused]] const ssize_t got = ::read(wake_.Get(), &count, sizeof count);
            }
            // Reads until the non-blocking descriptor has nothing more, then goes back to poll.
            for (;;) {
                const ssize_t got = ::read(inotify_.Get(), buffer, sizeof buffer);
                if (got <= 0) break;
                for (ssize_t at = 0; at < got;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    Handle(*event);
                    // Records vary in length: len counts the name with its padding zeros and is 0
                    // when there is no name.
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
        }
    }

    const std::string folder_;
    const bool recursive_;
    VFileDescriptor inotify_;
    VFileDescriptor wake_;
    int root_ = -1;
    std::map<int, std::string> folders_;  // the reader's alone once it runs
    std::thread reader_;
    // Atomic because the destructor sets it in one thread while the reader tests it in another,
    // also in the middle of a long descent in WatchBelow.
    std::atomic<bool> stopping_{false};

    VPendingFolderEvents pending_;
};

}  // namespace

// Returns null with the reason in error when the root cannot be watched. A sub-folder that cannot
// be watched does not fail the call but arrives later as an Unwatched event.
std::unique_ptr<VFolderEvents> VFolderEvents::Open(const std::string& folder, bool recursive, std::string& error) {
    auto events = std::make_unique<VInotifyEvents>(folder, recursive);
    if (!events->Start(error)) return nullptr;
    return events;
}

}  // namespace Marigold::Cli::Platform
