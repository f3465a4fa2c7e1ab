// What upload checks before it connects: every file or folder is there, is a regular file
// or a folder and can be read, no two of one run have the same name (the server would
// keep only the last of them, under that name in the remote folder), and every name that
// goes to the server, each entry of a folder's tree included, can be sent there: well-formed
// UTF-8 without a control character, and for a folder's entries without a separator.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Marigold::Cli {

// What the check found: one line for each offending file, naming it and what is wrong
// (none when every file can be sent), and how many files the run sends: the number given,
// or 0 (not known before the walk) when a folder is among them.
struct VUploadCheck {
    std::vector<std::string> problems;
    std::size_t count = 0;
};
VUploadCheck VCheckUploadFiles(const std::vector<std::string>& files);

// What each platform's twin (posix/UploadFiles.cpp, windows/UploadFiles.cpp) answers for one
// path; the check above is the same on both.
namespace Platform {
// What one path is: empty problem when the file or folder can be sent, otherwise what is
// wrong with it; folder tells which of the two it is.
struct VPathCheck {
    std::string problem;
    bool folder = false;
};
VPathCheck CheckUploadPath(const std::string& path);
// The name the module stores a file under: what follows the path's last separator.
std::string NameOnServer(const std::string& path);

// One entry of a folder, as the module walks it.
struct VFolderEntry {
    enum class Kind { File, Folder, Skipped } kind = Kind::Skipped;  // Skipped: a link or a special file, never sent
    std::string name;         // as UTF-8 where it is well-formed, else as the system gives it
    bool wellFormed = false;  // the name has a form in UTF-8 (and so one the server can be sent)
};
// The entries of the folder at path, "." and ".." left out; false with problem when the
// folder cannot be listed.
bool ListFolder(const std::string& path, std::vector<VFolderEntry>& entries, std::string& problem);
// The separator the platform joins a folder and an entry with in a path.
extern const char kSeparator;
}  // namespace Platform

}  // namespace Marigold::Cli
