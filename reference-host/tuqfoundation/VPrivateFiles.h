// The host's private files: where the user's configuration lives, reading a file that
// may be anything (a FIFO, a device, a huge or planted file) without hanging or trusting
// it blindly, writing one whole or not at all with mode 0600, and an exclusive lock on a
// file. Every file the host keeps for the user (the block store, presets) goes through
// these, so each rule exists once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "FTP/host/VOwnedHandle.h"

namespace Marigold::PrivateFiles {

// The user's configuration directory: $XDG_CONFIG_HOME when it is an absolute path,
// otherwise $HOME/.config when HOME is an absolute path, otherwise the .config folder of
// the account's home directory from the password database. False, with error saying
// why, when none of them gives one.
bool VUserConfigDirectory(std::string& directory, std::string& error);

enum class VReadStatus {
    Read,        // bytes holds the whole file
    Absent,      // there is no such file
    Unreadable,  // it is there but cannot be read as a file: reason says why
    Untrusted,   // someone else could have written it: reason says why, nothing was read
};

struct VReadOptions {
    std::size_t limit = 1 << 20;  // a larger file is Unreadable, and is not read
    bool followLinks = false;     // false where the file is ours: a link in its place is Unreadable
    bool requirePrivate = false;  // the file must be the user's (or root's) and writable by nobody else
};

// Opens without blocking (a FIFO never stalls the reader), checks that it is a regular
// file within the limit, and reads it.
VReadStatus VReadFile(const std::string& path, const VReadOptions& options, std::vector<std::uint8_t>& bytes,
                      std::string& reason);

// Why the directory cannot be trusted to hold private files (another user owns it, or
// group or others may write into it), empty when it can, or when it does not exist.
std::string VDirectoryTrustProblem(const std::string& path);
// The same for a file that sits in such a directory; a symbolic link is judged by itself.
std::string VFileTrustProblem(const std::string& path);

// Makes the directory and the missing ones above it, each new one with mode 0700.
bool VMakePrivateDirectories(const std::string& path, std::string& error);

// Replaces the file at path with exactly these bytes, mode 0600, so that a reader sees
// the old file or the new one, never a part: the bytes go to a file that has no name
// until it is whole (or, where the file system cannot make one, to a named temporary
// beside the target, "<name>.tmp-<pid>-XXXXXX"), then it takes the target's name.
// Temporaries of that pattern that a process no longer running left behind are removed.
// On POSIX what stands at path is replaced only when it is a file: a FIFO, a device, a
// folder or a link to one is left. False, with error saying why, when the old file is left as it was.
bool VWriteFileAtomically(const std::string& path, const void* data, std::size_t size, std::string& error);

// Moves the file (or whatever stands at path) aside to "<path>.<label>-<UTC time>",
// mode 0600 when it is a file, without replacing anything. The new name, or empty with
// error saying why.
std::string VMoveAside(const std::string& path, const std::string& label, std::string& error);

// An exclusive advisory lock on a lock file (created with mode 0600 when missing), held
// until the object goes. Waits for another holder to let go; waiting, when given, is
// called once before it waits, so that the caller can say why nothing happens.
class VExclusiveLock {
public:
    VExclusiveLock() = default;
    ~VExclusiveLock();
    VExclusiveLock(const VExclusiveLock&) = delete;
    VExclusiveLock& operator=(const VExclusiveLock&) = delete;

    bool Acquire(const std::string& path, std::string& error, const std::function<void()>& waiting = {});
    void Release();

private:
    // The lock file's handle (Windows) or descriptor (POSIX); closing it lets the lock go.
    struct LockFileTraits {
        using Value = std::intptr_t;
        static std::intptr_t Invalid();
        static void Release(std::intptr_t file);
    };
    VOwnedHandle<LockFileTraits> file_;
};

}  // namespace Marigold::PrivateFiles
