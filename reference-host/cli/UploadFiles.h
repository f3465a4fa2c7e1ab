// What upload checks before it connects: every file or folder is there, is a regular file
// or a folder and can be read, and no two of one run have the same name (the server would
// keep only the last of them, under that name in the remote folder).
#pragma once

#include <string>
#include <vector>

namespace Marigold::Cli {

// One line for each offending file, naming it and what is wrong; empty when every file
// can be sent.
std::vector<std::string> VCheckUploadFiles(const std::vector<std::string>& files);

// How many files the run sends: the number given, or 0 (not known before the walk) when a
// folder is among them.
std::size_t VCountedFiles(const std::vector<std::string>& files);

// What each platform's twin (UploadFilesPosix.cpp, UploadFilesWindows.cpp) answers for one
// path; the two checks above are the same on both.
namespace Platform {
// Empty when the file or folder can be sent, otherwise what is wrong with it.
std::string UploadProblem(const std::string& path);
// The name the module stores a file under: what follows the path's last separator.
std::string NameOnServer(const std::string& path);
// True for a folder, and for a path whose kind cannot be told.
bool FolderOrUnknown(const std::string& path);
}  // namespace Platform

}  // namespace Marigold::Cli
