// Local files of the test's own: folders and their entries as the test lays them out, so
// that the walk of a folder (order, directories, skipped entries, refused names) is seen
// without a disk.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FTP/host/StringUtils.h"
#include "FTP/platform/VLocalFiles.h"
#include "FTP/platform/VTempFiles.h"

namespace Marigold::Testing {

class FakeLocalFiles final : public IVLocalFiles {
public:
    // A directory at path with these entries (UTF-8 names and their kinds); a path the
    // test did not lay out is a file.
    void Directory(const std::string& path, std::vector<std::pair<std::string, VLocalKind>> entries) {
        directories[path] = std::move(entries);
    }

    VLocalKind KindOf(const UTF16String& path) override {
        std::string key = Utf8(path);
        // As the system's stat does, a separator at the end changes nothing.
        while (key.size() > 1 && key.back() == static_cast<char>(kPlatformPathSeparator)) key.pop_back();
        return directories.count(key) != 0 ? VLocalKind::Directory : VLocalKind::File;
    }

    bool ListDirectory(const UTF16String& path, std::vector<VLocalEntry>& entries, std::uint32_t& error) override {
        entries.clear();
        const auto found = directories.find(Utf8(path));
        if (found == directories.end() || unreadable.count(found->first) != 0) {
            error = 13;
            return false;
        }
        for (const auto& [name, kind] : found->second) {
            UTF16String text;
            StringUtils::VUTF8ToUTF16(name, text);
            entries.push_back({text, kind});
        }
        return true;
    }

    // Every file's size now; unknown when the test sets none.
    std::optional<std::uint64_t> SizeOf(const UTF16String&) override { return fileSize; }
    // Every file has the digest fileDigest (none: it cannot be read).
    bool FileDigest(const UTF16String& path, VDigestAlgorithm algorithm, std::string& hex) override {
        digestsRead.push_back(Utf8(path) + " " + VDigestName(algorithm));
        hex = fileDigest;
        return !fileDigest.empty();
    }

    std::map<std::string, std::vector<std::pair<std::string, VLocalKind>>> directories;
    std::map<std::string, bool> unreadable;
    std::optional<std::uint64_t> fileSize;
    std::string fileDigest;
    std::vector<std::string> digestsRead;

private:
    static std::string Utf8(const UTF16String& text) {
        std::string out;
        StringUtils::VUTF16ToUTF8(text, out);
        return out;
    }
};

}  // namespace Marigold::Testing
