// What upload checks before it connects, the same on every platform; what a path is comes
// from the platform's twin.
#include "UploadFiles.h"

#include <map>

namespace Marigold::Cli {

std::vector<std::string> VCheckUploadFiles(const std::vector<std::string>& files) {
    std::vector<std::string> problems;
    std::map<std::string, std::string> firstWithName;
    for (const std::string& file : files) {
        const std::string problem = Platform::UploadProblem(file);
        if (!problem.empty()) {
            problems.push_back(file + ": " + problem);
            continue;
        }
        const auto [first, added] = firstWithName.emplace(Platform::NameOnServer(file), file);
        if (!added)
            problems.push_back(file + ": the same name as " + first->second +
                               "; on the server the second would overwrite the first");
    }
    return problems;
}

std::size_t VCountedFiles(const std::vector<std::string>& files) {
    for (const std::string& file : files)
        if (Platform::FolderOrUnknown(file)) return 0;
    return files.size();
}

}  // namespace Marigold::Cli
