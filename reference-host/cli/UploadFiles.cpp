// What upload checks before it connects, the same on every platform; what a path is comes
// from the platform's twin.
#include "UploadFiles.h"

#include <map>

namespace Marigold::Cli {

VUploadCheck VCheckUploadFiles(const std::vector<std::string>& files) {
    VUploadCheck check;
    bool folder = false;
    std::map<std::string, std::string> firstWithName;
    for (const std::string& file : files) {
        const Platform::VPathCheck path = Platform::CheckUploadPath(file);
        if (!path.problem.empty()) {
            check.problems.push_back(file + ": " + path.problem);
            continue;
        }
        folder = folder || path.folder;
        const std::string name = Platform::NameOnServer(file);
        // "." and ".." would climb out of the remote folder, and "/" names nothing: the
        // module refuses them, so the run is not started.
        if (path.folder &&
            (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos)) {
            check.problems.push_back(file +
                                     ": a folder given without a name of its own, which it would need on "
                                     "the server; name the folder itself (for example ../out)");
            continue;
        }
        const auto [first, added] = firstWithName.emplace(name, file);
        if (!added)
            check.problems.push_back(file + ": the same name as " + first->second +
                                     "; on the server the second would overwrite the first");
    }
    check.count = folder ? 0 : files.size();
    return check;
}

}  // namespace Marigold::Cli
