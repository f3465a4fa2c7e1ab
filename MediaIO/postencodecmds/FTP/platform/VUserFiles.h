// What the module needs of the operating system to keep a small private file for the
// user: the environment, the user's configuration directory, reading a short file,
// creating directories and a file only the user can read, and the OS random source.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace Marigold {

// The value of an environment variable; nothing when it is not set.
std::optional<std::string> VGetEnvironment(const char* name);

// The user's configuration directory: $XDG_CONFIG_HOME when it is an absolute path,
// otherwise the home directory's .config. Empty when no home directory is known.
std::string VUserConfigDirectory();

enum class VFileResult {
    Done,     // read, or created
    Missing,  // reading: there is no such file
    Exists,   // creating: a file of that name is already there
    Failed,   // error holds the reason (an errno value)
};

// Reads at most limit bytes of the file; a longer file gives its first limit + 1 bytes,
// so that the caller sees that it is too long.
VFileResult VReadSmallFile(const std::string& path, std::size_t limit, std::string& text,
                           int& error);

// Makes the directory and the missing directories above it, each of mode 0700. A
// directory that is already there is left as it is.
bool VCreatePrivateDirectories(const std::string& path, int& error);

// Creates the file with exactly this content and mode 0600, unless a file of that name
// already exists. A reader never sees the file half-written: it appears whole or not at
// all, also when two processes create it at the same time.
VFileResult VCreatePrivateFile(const std::string& path, std::string_view content, int& error);

// Fills the buffer from the OS random source; throws std::system_error when the source
// cannot be read.
void VRandomBytes(void* buffer, std::size_t count);

// The system's text for an errno value.
std::string VErrorText(int error);

}  // namespace Marigold
