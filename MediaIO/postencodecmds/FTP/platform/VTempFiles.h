// The temporary directory and the few file operations of the connection test. Generic
// code only: platform/posix/ implements it, and a test can put its own in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "../host/UTF16String.h"
#include "../host/VOwnedHandle.h"

namespace Marigold {

// The separator between a directory and a name in a local path, as the module writes one:
// a backslash on Windows; on POSIX a slash, and a backslash is an ordinary character of a
// file name.
#ifdef _WIN32
inline constexpr VUnit kPlatformPathSeparator = u'\\';
#else
inline constexpr VUnit kPlatformPathSeparator = u'/';
#endif

// Whether a unit separates a directory from a name in a local path the module is given.
// Windows takes a slash as well as a backslash (C:/out/a.mp4 and C:\out/a.mp4 are the
// same file as C:\out\a.mp4), so both end a directory there.
constexpr bool VIsLocalPathSeparator(VUnit unit) {
#ifdef _WIN32
    return unit == u'\\' || unit == u'/';
#else
    return unit == u'/';
#endif
}

enum class VDirectoryState {
    Missing,  // nothing of that name
    Usable,   // a directory private enough to write the test file into
    Refused,  // something else is there (a file, a link, a directory of another user)
};

class VTempFileObject {
public:
    virtual ~VTempFileObject() = default;
};
using VTempFileId = VTempFileObject*;

class IVTempFiles {
public:
    virtual ~IVTempFiles() = default;

    // The user's own temporary directory; false when none can be named.
    virtual bool TemporaryDirectory(UTF16String& path) = 0;
    virtual VDirectoryState Inspect(const UTF16String& path) = 0;
    // Creates the directory, accessible to the user alone; true when it was created.
    virtual bool MakeDirectory(const UTF16String& path) = 0;
    // Creates the file for writing, replacing a file of that name but never following a
    // symbolic link; null on failure.
    virtual VTempFileId MakeFile(const UTF16String& path) = 0;
    virtual void Write(VTempFileId file, const void* data, std::size_t size) = 0;
    virtual void Close(VTempFileId file) = 0;
    virtual void RemoveFile(const UTF16String& path) = 0;
    // The directory that TemporaryDirectory gave is no longer needed: one that was made for
    // this use alone goes again (when it is empty); the user's usual one stays.
    virtual void ReleaseDirectory(const UTF16String& path) { static_cast<void>(path); }
    // Why the calling thread's last MakeDirectory or MakeFile failed, in the numbering of
    // VFtpErrorCodes.h (3: a directory above it is missing, 5: access denied ...); 0 when
    // the layer cannot tell.
    virtual std::uint32_t LastError() { return 0; }
};

// The platform's temporary files; they live as long as the process.
IVTempFiles& VPlatformTempFiles();

// A file of the layer's, closed through it when its holder goes.
using VTempFile = VOwnedHandle<VClosedByOwner<IVTempFiles, VTempFileId>>;

}  // namespace Marigold
