// What the watch command asks of the system about its folder: what a file is now (kind,
// size, modification time), whether a writer still has it open, the entries of a folder,
// and the changes in the folder as they happen. Each platform's twin (posix/FolderWatch.cpp,
// windows/FolderWatch.cpp) answers them: inotify and a read lease on Linux,
// ReadDirectoryChangesW and an open that shares nothing on Windows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Marigold::Cli::Platform {

// What a file is at one moment. Two sets of facts of one file are equal when nothing was
// written to it in between (as far as its size and modification time tell).
struct VFileFacts {
    bool exists = false;
    bool regular = false;
    bool folder = false;
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // the modification time in the platform's finest unit
    bool operator==(const VFileFacts& other) const {
        return exists == other.exists && regular == other.regular && folder == other.folder && size == other.size &&
               modified == other.modified;
    }
    bool operator!=(const VFileFacts& other) const { return !(*this == other); }
};

// Never follows a symbolic link: a link is neither a regular file nor a folder.
VFileFacts FileFacts(const std::string& path);

enum class VFileUse {
    Free,     // no one has the file open for writing
    Writing,  // a writer has it open
    Unknown,  // the system cannot tell (a file system without leases, say): the settle time decides
};
// Whether a writer still has the file open: on Linux a read lease, which the kernel grants
// only while no one has the file open for writing; on Windows an open for reading that
// shares nothing with anyone, which fails while a writer has it open.
VFileUse FileInUse(const std::string& path);

// The entries of a folder, without "." and "..": name, and whether it is a folder (a
// symbolic link never counts as one). False, with error saying why, when it cannot be read.
bool ListFolder(const std::string& path, const std::function<void(const std::string& name, bool folder)>& entry,
                std::string& error);

// The folder as an absolute path without "." or ".." or a separator at its end, links
// resolved; empty, with error saying why, when it is not a folder that can be read.
std::string AbsoluteFolder(const std::string& path, std::string& error);

// The user's state directory: on POSIX $XDG_STATE_HOME when it is an absolute path,
// otherwise $HOME/.local/state (HOME absolute), otherwise .local/state in the account's
// home directory; on Windows the local application data folder. Empty, with error saying
// why, when none of them gives one.
std::string UserStateDirectory(std::string& error);

// A second name for the file (a hard link), so that a copy of a file in a sub-folder can be
// handed to the command inside a folder of the watch's own without copying its bytes.
bool LinkFile(const std::string& existing, const std::string& link, std::string& error);
// A path as the watch compares it with a path the command gives back in its events: the
// command may join the names of a folder's files with the platform's other separator
// (Windows: '\\'), which names the same file as '/'. On POSIX the path itself.
std::string PathKey(std::string path);
// Removes a folder of the watch's own with everything in it (never following a link).
void RemoveTree(const std::string& path);
bool MakeFolder(const std::string& path, std::string& error);

// One change in the watched folder; path is relative to it, with '/' between its parts.
struct VFolderEvent {
    enum Kind {
        Written,      // a file was closed after writing, or (Windows) written or added
        Arrived,      // a file or folder was moved or renamed into place
        FolderAdded,  // a folder appeared (recursive watches): what is already in it is to be looked at
        Removed,      // a file or folder went away, or was moved out
        Overflow,     // changes were lost: the whole folder is to be looked at again
        Unwatched,    // a folder could not be watched (problem says why): it is to be scanned instead
        WatchedGone,  // the watched folder itself was removed or moved
    };
    VFolderEvent(Kind kind, std::string path = {}, bool folder = false, std::string problem = {})
        : kind(kind), path(std::move(path)), folder(folder), problem(std::move(problem)) {}
    Kind kind;
    std::string path;
    bool folder;
    std::string problem;
};

// The changes under one folder, taken from the system by a thread of its own as they
// come, so that none is lost while the command is busy uploading.
class VFolderEvents {
public:
    // Starts watching folder (an absolute path from AbsoluteFolder), and its sub-folders
    // with recursive (those whose name begins with a dot are left out, as the files are).
    // Null, with error saying why (the limit that was reached included), when the folder
    // cannot be watched at all.
    static std::unique_ptr<VFolderEvents> Open(const std::string& folder, bool recursive, std::string& error);
    virtual ~VFolderEvents() = default;
    // Waits until there are changes, or until the time has come, or Wake was called, and
    // hands over what there is.
    virtual std::vector<VFolderEvent> Wait(std::chrono::steady_clock::time_point until) = 0;
    // Ends a Wait at once; from any thread.
    virtual void Wake() = 0;
};

// The changes a watcher's own thread has taken from the system and Wait has not yet handed
// over, for each platform's VFolderEvents. Beyond kMostPending of them they are dropped for
// one look at the whole folder: memory stays bounded however fast files come.
class VPendingFolderEvents {
public:
    void Push(VFolderEvent event) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (events_.size() >= kMostPending) {
                events_.clear();
                events_.push_back({VFolderEvent::Overflow});
            } else {
                events_.push_back(std::move(event));
            }
        }
        ready_.notify_all();
    }

    std::vector<VFolderEvent> Wait(std::chrono::steady_clock::time_point until) {
        std::unique_lock<std::mutex> guard(lock_);
        ready_.wait_until(guard, until, [this] { return !events_.empty() || woken_; });
        woken_ = false;
        std::vector<VFolderEvent> taken(std::make_move_iterator(events_.begin()),
                                        std::make_move_iterator(events_.end()));
        events_.clear();
        return taken;
    }

    void Wake() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            woken_ = true;
        }
        ready_.notify_all();
    }

private:
    static constexpr std::size_t kMostPending = 200000;

    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<VFolderEvent> events_;
    bool woken_ = false;
};

}  // namespace Marigold::Cli::Platform
