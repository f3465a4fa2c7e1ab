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
        const auto [first, added] = firstWithName.emplace(Platform::NameOnServer(file), file);
        if (!added)
            check.problems.push_back(file + ": the same name as " + first->second +
                                     "; on the server the second would overwrite the first");
    }
    check.count = folder ? 0 : files.size();
    return check;
}

}  // namespace Marigold::Cli
