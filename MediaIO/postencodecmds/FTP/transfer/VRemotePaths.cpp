/*
 * Plain string rules over UTF-16 units: cutting the name from a local path, joining it to a remote
 * directory, refusing names that cannot be one remote segment, and ordering entries. The functions
 * keep no state and touch neither disk nor server.
 */
#include "VRemotePaths.h"

#include <algorithm>
#include <cstdint>

#include "../platform/VTempFiles.h"

namespace Marigold {

UTF16String VFileName(const UTF16String& localPath) {
    for (std::size_t i = localPath.length(); i > 0; --i) {
        if (VIsLocalPathSeparator(localPath[i - 1])) return localPath.substr(i);
    }
    return localPath;
}

UTF16String VRemotePath(const UTF16String& remoteDirectory, const UTF16String& fileName) {
    UTF16String path;
    if (!remoteDirectory.empty()) {
        path += remoteDirectory;
        if (remoteDirectory[remoteDirectory.length() - 1] != u'/') path += u'/';
    }
    path += fileName;
    return path;
}

UTF16String VWithoutTrailingSeparators(const UTF16String& path) {
    std::size_t length = path.length();
    while (length > 1 && VIsLocalPathSeparator(path[length - 1])) --length;
    return path.substr(0, length);
}

bool VUsableRemoteName(const UTF16String& name) {
    if (name.empty() || name == UTF16String(u".") || name == UTF16String(u"..")) return false;
    for (std::size_t i = 0; i < name.length(); ++i) {
        const VUnit unit = name[i];
        if (unit == u'/' || unit == u'\\' || unit < 0x20 || unit == 0x7F) return false;
    }
    return true;
}

bool VBeforeByCodePoint(const UTF16String& left, const UTF16String& right) {
    // Swaps the two upper ranges: surrogates move up to 0xF800..0xFFFF, and 0xE000..0xFFFF moves
    // down to 0xD800..0xF7FF. U+FF01 gets 0xF701 and 0xD83D, the first unit of U+1F600, gets
    // 0xF83D, so U+FF01 sorts first although its raw unit is larger.
    auto key = [](VUnit unit) -> std::uint32_t {
        if (unit >= 0xD800 && unit <= 0xDFFF) return unit + 0x2000u;
        if (unit >= 0xE000) return unit - 0x800u;
        return unit;
    };
    const std::size_t common = std::min(left.length(), right.length());
    for (std::size_t i = 0; i < common; ++i) {
        if (left[i] != right[i]) return key(left[i]) < key(right[i]);
    }
    // When one name begins with the other, the shorter sorts first; equal names give false, as
    // std::sort requires of a comparison.
    return left.length() < right.length();
}

UTF16String VEntryPrefix(const UTF16String& localDirectory) {
    UTF16String prefix = localDirectory;
    if (prefix.empty() || !VIsLocalPathSeparator(prefix[prefix.length() - 1])) prefix += kPlatformPathSeparator;
    return prefix;
}

}  // namespace Marigold
