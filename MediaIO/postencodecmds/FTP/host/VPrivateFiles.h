// The user's private files, for the module (its key file) and for the reference host (its
// block store, presets and lock) alike: where the user's configuration lives, reading a file
// that may be anything (a FIFO, a device, a huge or planted file) without hanging or trusting
// it blindly, making directories and files that only the user may use, writing a file whole
// or not at all, and an exclusive lock on a file. One source set (host/posix/, host/windows/)
// that the module and the host libraries each compile into themselves, so that neither
// links the other's code and each rule exists once: a fix reaches both.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VOwnedHandle.h"

namespace Marigold::PrivateFiles {

// What other accounts may do with a private file or directory for it still to be trusted:
// the store's files may be read by others but never written (Read); the module's key file
// admits no other account at all (Nothing). Either way the owner must be the user or the
// system.
enum class VOthersMay { Read, Nothing };

// The value of an environment variable; nothing when it is not set.
std::optional<std::string> VGetEnvironment(const char* name);

// The user's configuration directory. POSIX: $XDG_CONFIG_HOME when it is an absolute path
// (a relative one is ignored, as for every XDG variable), otherwise $HOME/.config when HOME
// is an absolute path, otherwise the .config folder of the account's home directory from
// the password database. Windows: the roaming application data folder. False, with error
// saying why, when none of them gives one.
bool VUserConfigDirectory(std::string& directory, std::string& error);

// Fills the buffer from the system's random source; throws std::system_error when the
// source cannot be read.
void VRandomBytes(void* buffer, std::size_t count);

// The system's text for an error number (errno on POSIX, GetLastError on Windows).
std::string VErrorText(int error);

// --- The host's files: any path, reported in words that follow the path -----------------

enum class VReadStatus {
    Read,        // bytes holds the whole file
    Absent,      // there is no such file
    Unreadable,  // it is there but cannot be read as a file: reason says why
    Untrusted,   // someone else could have written it: reason says why, nothing was read
};

struct VReadOptions {
    std::size_t limit = 1 << 20;  // a larger file is Unreadable, and is not read
    bool followLinks = false;     // false where the file is ours: a link in its place is Unreadable
    bool requirePrivate = false;  // the file must be the user's (or root's), others may only read it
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

// Makes the directory and the missing ones above it, each new one private to the user.
bool VMakePrivateDirectories(const std::string& path, std::string& error);

// Replaces the file at path with exactly these bytes, private to the user (mode 0600), so
// that a reader sees the old file or the new one, never a part: the bytes go to a file that
// has no name until it is whole (or, where the file system cannot make one, to a named
// temporary beside the target, "<name>.tmp-<pid>-XXXXXX"), then it takes the target's name.
// Temporaries of that pattern that a process no longer running left behind are removed.
// On POSIX what stands at path is replaced only when it is a file: a FIFO, a device, a
// folder or a link to one is left. False, with error saying why, when the old file is left as it was.
bool VWriteFileAtomically(const std::string& path, const void* data, std::size_t size, std::string& error);

// Moves the file (or whatever stands at path) aside to "<path>.<label>-<UTC time>",
// mode 0600 when it is a file, without replacing anything. The new name, or empty with
// error saying why.
std::string VMoveAside(const std::string& path, const std::string& label, std::string& error);

// An exclusive advisory lock on a lock file (created private to the user when missing), held
// until the object goes. Waits for another holder to let go, at most for limit; waiting,
// when given, is called once before it waits, with the process that holds the lock as far
// as the system tells ("process 1234 (postencode-host)", or empty), so that the caller can
// say why nothing happens.
enum class VLockResult {
    Locked,
    TimedOut,  // another holder kept it for all of limit
    Failed,    // error says why
};
class VExclusiveLock {
public:
    VExclusiveLock() = default;
    ~VExclusiveLock();
    VExclusiveLock(const VExclusiveLock&) = delete;
    VExclusiveLock& operator=(const VExclusiveLock&) = delete;

    VLockResult Acquire(const std::string& path, std::chrono::milliseconds limit, std::string& error,
                        const std::function<void(const std::string& holder)>& waiting = {});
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

// --- The module's key file: a name in a directory, reported in words that begin with the path

enum class VFileResult {
    Done,     // read, or created
    Missing,  // reading: there is no such file (or no such directory)
    Exists,   // creating: a file of that name is already there
    Unsafe,   // the file or its directory is not private to the user: not used
    Failed,   // any other failure
};

// A key file is trusted only when
//   - its directory is owned by the user or by the system and no other account may write
//     into it (VOthersMay::Read), and
//   - the file itself is a regular file (not a symbolic link, FIFO, device or directory),
//     owned by the user or by the system, that no other account may use (VOthersMay::Nothing).
// Anything else is Unsafe, and the file is neither read nor written.

// Reads the file name in directory when it is private (above) and holds at most limit
// bytes. Opening never blocks and never follows a symbolic link in place of the file.
// problem, for Unsafe and Failed, names what is wrong (the path and the reason).
VFileResult VReadPrivateFile(const std::string& directory, const std::string& name, std::size_t limit,
                             std::string& text, std::string& problem);

// Makes the directory and the missing directories above it, each private to the user
// (mode 0700 on POSIX); a directory that is already there is left as it is. Every
// component of the path is visited once: a component that vanishes, a dangling symbolic
// link or a file system that refuses directories ends it with false and the problem. POSIX
// takes absolute paths only.
bool VCreatePrivateDirectories(const std::string& path, std::string& problem);

// Creates the file name in directory, private to the user, with exactly this content,
// unless a file of that name already exists (Exists). The directory must be private
// (Unsafe otherwise). A reader never sees the file half-written, also when two processes
// create it at the same time, and a process killed while it writes leaves nothing behind
// where the file system can make unnamed files; elsewhere a named temporary in the same
// directory serves (".<name>.tmp-XXXXXXXXXXXX"), and the temporaries that killed writers
// left are removed by the next one once they are ten minutes old.
VFileResult VCreatePrivateFile(const std::string& directory, const std::string& name, std::string_view content,
                               std::string& problem);

}  // namespace Marigold::PrivateFiles
