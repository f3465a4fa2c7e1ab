// What upload checks before it connects, the same on every platform; what a path is comes
// from the platform's twin.
#include "UploadFiles.h"

#include <algorithm>
#include <map>
#include <utility>

#include "FTP/host/StringUtils.h"

namespace Marigold::Cli {

namespace {

// Why a name can never reach the server, or empty. Every name is sent on the control
// connection, whose lines a CR or LF would end; an entry of a folder is one segment of a
// remote path, which a slash or a backslash (a separator to some servers) would split.
std::string UnsendableName(const std::string& name, bool wellFormed, bool segment) {
    if (!wellFormed) return "is not well-formed UTF-8";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return "holds a control character";
        if (segment && (c == '/' || c == '\\')) return std::string("holds a ") + (c == '/' ? "slash" : "backslash");
    }
    return std::string();
}

std::string Unsendable(const std::string& path, const std::string& why) {
    return path + ": its name " + why + ", so it cannot be sent to the server; rename it";
}

// Every entry of the folder's tree that the module would send, depth first and in the order
// of their names, as it walks. The depth is bounded by the longest path the system opens.
void CheckTree(const std::string& directory, std::vector<std::string>& problems) {
    std::vector<Platform::VFolderEntry> entries;
    std::string problem;
    if (!Platform::ListFolder(directory, entries, problem)) {
        problems.push_back(directory + ": " + problem);
        return;
    }
    std::sort(entries.begin(), entries.end(),
              [](const Platform::VFolderEntry& a, const Platform::VFolderEntry& b) { return a.name < b.name; });
    std::string prefix = directory;
    if (prefix.empty() || prefix.back() != Platform::kSeparator) prefix += Platform::kSeparator;
    for (const Platform::VFolderEntry& entry : entries) {
        if (entry.kind == Platform::VFolderEntry::Kind::Skipped) continue;
        const std::string path = prefix + entry.name;
        if (const std::string why = UnsendableName(entry.name, entry.wellFormed, true); !why.empty()) {
            problems.push_back(Unsendable(path, why));
            continue;
        }
        if (entry.kind == Platform::VFolderEntry::Kind::Folder) CheckTree(path, problems);
    }
}

}  // namespace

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
        UTF16String units;
        if (const std::string why = UnsendableName(name, StringUtils::VUTF8ToUTF16(name, units), false); !why.empty()) {
            check.problems.push_back(Unsendable(file, why));
            continue;
        }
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
        if (path.folder) CheckTree(file, check.problems);
    }
    check.count = folder ? 0 : files.size();
    return check;
}

}  // namespace Marigold::Cli
