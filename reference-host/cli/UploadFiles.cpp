// What upload checks before it connects, the same on every platform; what a path is comes
// from the platform's twin.
#include "UploadFiles.h"

#include <algorithm>
#include <functional>
#include <tuple>
#include <utility>

#include "FTP/host/StringUtils.h"
#include "Translate.h"

namespace Marigold::Cli {

namespace {

// Why a name can never reach the server, or empty. Every name is sent on the control
// connection, whose lines a CR or LF would end; an entry of a folder is one segment of a
// remote path, which a slash or a backslash (a separator to some servers) would split.
std::string UnsendableName(const std::string& name, bool wellFormed, bool segment) {
    if (!wellFormed) return VTr("its name is not well-formed UTF-8, so it cannot be sent to the server; rename it");
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            return VTr("its name holds a control character, so it cannot be sent to the server; rename it");
        if (segment && c == '/') return VTr("its name holds a slash, so it cannot be sent to the server; rename it");
        if (segment && c == '\\')
            return VTr("its name holds a backslash, so it cannot be sent to the server; rename it");
    }
    return std::string();
}

std::string Unsendable(const std::string& path, const std::string& why) {
    return VFill(VTr("{path}: {problem}"), {{"path", path}, {"problem", why}});
}

// Every entry of the folder's tree that the module would send, depth first and in the order
// of their names, as it walks. The depth is bounded by the longest path the system opens.
void CheckTree(const std::string& directory, std::vector<std::string>& problems) {
    std::vector<Platform::VFolderEntry> entries;
    std::string problem;
    if (!Platform::ListFolder(directory, entries, problem)) {
        problems.push_back(VFill(VTr("{path}: {problem}"), {{"path", directory}, {"problem", problem}}));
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
    // What is wrong, by the place of its file in the list; for each file its own problems
    // first (second 0), then those of its folder's tree (second 1).
    std::vector<std::tuple<std::size_t, int, std::string>> problems;
    // The name each file takes on the server, held as its hash beside the file's place: 16
    // bytes a file however long the paths are. Files whose hashes meet are compared by name.
    std::vector<std::pair<std::size_t, std::size_t>> names;
    std::vector<std::string> tree;
    for (std::size_t index = 0; index < files.size(); ++index) {
        const std::string& file = files[index];
        const Platform::VPathCheck path = Platform::CheckUploadPath(file);
        if (!path.problem.empty()) {
            problems.emplace_back(index, 0,
                                  VFill(VTr("{path}: {problem}"), {{"path", file}, {"problem", path.problem}}));
            continue;
        }
        folder = folder || path.folder;
        const std::string name = Platform::NameOnServer(file);
        UTF16String units;
        if (const std::string why = UnsendableName(name, StringUtils::VUTF8ToUTF16(name, units), false); !why.empty()) {
            problems.emplace_back(index, 0, Unsendable(file, why));
            continue;
        }
        // "." and ".." would climb out of the remote folder, and "/" names nothing: the
        // module refuses them, so the run is not started.
        if (path.folder &&
            (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos)) {
            problems.emplace_back(index, 0,
                                  VFill(VTr("{path}: a folder given without a name of its own, which it would need "
                                            "on the server; name the folder itself (for example ../out)"),
                                        {{"path", file}}));
            continue;
        }
        names.emplace_back(std::hash<std::string>{}(name), index);
        if (path.folder) {
            tree.clear();
            CheckTree(file, tree);
            for (std::string& problem : tree) problems.emplace_back(index, 1, std::move(problem));
        }
    }
    // Equal hashes sit side by side, each run of them in the order of the files; a file whose
    // name an earlier one of its run has is named with the first such file.
    std::sort(names.begin(), names.end());
    for (std::size_t begin = 0; begin < names.size();) {
        std::size_t end = begin + 1;
        while (end < names.size() && names[end].first == names[begin].first) ++end;
        for (std::size_t later = begin + 1; later < end; ++later) {
            const std::string& file = files[names[later].second];
            const std::string name = Platform::NameOnServer(file);
            for (std::size_t earlier = begin; earlier < later; ++earlier) {
                const std::string& first = files[names[earlier].second];
                if (Platform::NameOnServer(first) != name) continue;
                problems.emplace_back(
                    names[later].second, 0,
                    VFill(VTr("{path}: the same name as {other}; on the server the second would overwrite the first"),
                          {{"path", file}, {"other", first}}));
                break;
            }
        }
        begin = end;
    }
    std::stable_sort(problems.begin(), problems.end(), [](const auto& a, const auto& b) {
        return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    for (auto& problem : problems) check.problems.push_back(std::move(std::get<2>(problem)));
    check.count = folder ? 0 : files.size();
    return check;
}

}  // namespace Marigold::Cli
