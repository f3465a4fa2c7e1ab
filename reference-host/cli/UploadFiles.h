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

}  // namespace Marigold::Cli
