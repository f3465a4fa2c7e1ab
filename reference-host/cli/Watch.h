// postencode-host watch: a folder whose finished files are each delivered once, through the
// module's command exactly as upload hands it files, with a journal that survives restarts.
#pragma once

#include <string>
#include <vector>

#include "Commands.h"

namespace Marigold::Cli {

struct VWatchOptions {
    std::string folder;
    bool recursive = false;
    double settleSeconds = 5;  // a file is taken once its size and time stood still this long
    std::vector<std::string> ignore;
    bool once = false;          // deliver what is there and end
    double finishSeconds = 10;  // on SIGTERM, how long the file being sent may take to finish
};

int VRunWatch(const VGlobalOptions& options, const VWatchOptions& watch);

// Whether the watch leaves a file alone: a part of its path (relative to the folder, '/'
// between the parts) begins with a dot, its name ends in ".part", ".tmp" or "~" (what
// writers name a file while they write it), or it matches one of the globs (against its
// name, or against the whole relative path for a glob with a '/').
bool VWatchIgnores(const std::string& relative, const std::vector<std::string>& globs);

// A shell-style glob: '*' any run of characters but '/', '?' one, "[...]" one of a set
// ("[!...]" none of it). Every platform matches alike.
bool VGlobMatches(const std::string& glob, const std::string& text);

}  // namespace Marigold::Cli
