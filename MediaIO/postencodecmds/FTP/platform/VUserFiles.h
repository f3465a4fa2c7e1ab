// What the module needs of the operating system to keep a small private file for the
// user: the environment, the user's configuration directory, reading a short private
// file, creating directories and a file only the user can read, and the OS random source.
// Generic code only: platform/posix/ implements it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace Marigold {

// The value of an environment variable; nothing when it is not set.
std::optional<std::string> VGetEnvironment(const char* name);

// The user's configuration directory, found in this order:
//   1. $XDG_CONFIG_HOME, when it is an absolute path (a relative one is ignored);
//   2. $HOME/.config, when HOME is not empty and is an absolute path;
//   3. <home directory of the account>/.config, the home directory taken from the
//      account database, when it is an absolute path.
// False when none of them gives a directory; problem then says why.
bool VUserConfigDirectory(std::string& directory, std::string& problem);

enum class VFileResult {
    Done,     // read, or created
    Missing,  // reading: there is no such file (or no such directory)
    Exists,   // creating: a file of that name is already there
    Unsafe,   // the file or its directory is not private to the user: not used
    Failed,   // any other failure
};

// A private file is trusted only when
//   - its directory is owned by the user or by root and is not writable by group or
//     others, and
//   - the file itself is a regular file (not a symbolic link, FIFO, device or
//     directory), owned by the user or by root, and neither readable nor writable by
//     group or others.
// Anything else is Unsafe, and the file is neither read nor written.

// Reads the file name in directory when it is private (above) and holds at most limit
// bytes. Opening never blocks and never follows a symbolic link in place of the file.
// problem, for Unsafe and Failed, names what is wrong (the path and the reason).
VFileResult VReadPrivateFile(const std::string& directory, const std::string& name, std::size_t limit,
                             std::string& text, std::string& problem);

// Makes the directory and the missing directories above it, each of mode 0700; a
// directory that is already there is left as it is. Every component of the path is
// visited once: a component that vanishes, a dangling symbolic link or a file system
// that refuses directories ends it with false and the problem.
bool VCreatePrivateDirectories(const std::string& path, std::string& problem);

// Creates the file name in directory, private to the user (mode 0600), with exactly this
// content, unless a file of that name already exists (Exists). The directory must be
// private (Unsafe otherwise). A reader never sees the file half-written, also when two
// processes create it at the same time, and a process killed while it writes leaves
// nothing behind where the file system can make unnamed files; elsewhere a named
// temporary in the same directory serves, and the temporaries that killed writers left
// are removed by the next one.
VFileResult VCreatePrivateFile(const std::string& directory, const std::string& name, std::string_view content,
                               std::string& problem);

// Fills the buffer from the OS random source; throws std::system_error when the source
// cannot be read.
void VRandomBytes(void* buffer, std::size_t count);

// The system's text for an errno value.
std::string VErrorText(int error);

}  // namespace Marigold
