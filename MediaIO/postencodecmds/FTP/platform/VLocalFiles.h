// What the transfer needs to know of the local files it uploads: what a path is, and the
// entries of a directory. Generic code only: platform/posix/ implements it, and a test can
// put its own in its place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../host/UTF16String.h"
#include "VDigest.h"

namespace Marigold {

enum class VLocalKind {
    Missing,  // nothing of that name, or it cannot be looked at
    File,     // a regular file
    Directory,
    Link,     // a symbolic link, not followed
    Special,  // a FIFO, a socket, a device
};

struct VLocalEntry {
    UTF16String name;  // the entry's name alone, without its directory
    VLocalKind kind;   // links are not followed
};

class IVLocalFiles {
public:
    virtual ~IVLocalFiles() = default;

    // What the path names, following a symbolic link: a link to a directory that the user
    // handed over is a directory.
    virtual VLocalKind KindOf(const UTF16String& path) = 0;
    // The entries of the directory, "." and ".." left out, in no particular order. False
    // when it cannot be read; error then holds the code for the upload-failure message
    // (in the numbering of VFtpErrorCodes.h). A name that has no UTF-16 form fails the listing.
    virtual bool ListDirectory(const UTF16String& path, std::vector<VLocalEntry>& entries, std::uint32_t& error) = 0;
    // The size in bytes of the file the path names now (a link followed); none when it
    // cannot be looked at.
    virtual std::optional<std::uint64_t> SizeOf(const UTF16String& path) = 0;
    // The digest of the whole regular file at path in lowercase hex, read for that alone
    // (a file that is not sent); false when it cannot be read.
    virtual bool FileDigest(const UTF16String& path, VDigestAlgorithm algorithm, std::string& hex) {
        (void)path;
        (void)algorithm;
        hex.clear();
        return false;
    }
};

// The platform's local files; they live as long as the process.
IVLocalFiles& VPlatformLocalFiles();

}  // namespace Marigold
