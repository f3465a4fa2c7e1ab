// What upload checks before it connects: every file is there, is a regular file and can be
// read, and no two files of one run have the same name (the server would keep only the
// last of them, under that name in the remote folder).
#pragma once

#include <string>
#include <vector>

namespace Marigold::Cli {

// One line for each offending file, naming it and what is wrong; empty when every file
// can be sent.
std::vector<std::string> VCheckUploadFiles(const std::vector<std::string>& files);

}  // namespace Marigold::Cli
