// POSIX only. File descriptors and directory streams, each closed when its holder goes;
// the module's POSIX platform layer and the reference host's POSIX sources hold theirs
// through these.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include "../VOwnedHandle.h"

namespace Marigold {

struct VFileDescriptorTraits {
    using Value = int;
    static int Invalid() { return -1; }
    // False when close reports that the data may not have reached the file.
    static bool Release(int descriptor) { return ::close(descriptor) == 0; }
};
using VFileDescriptor = VOwnedHandle<VFileDescriptorTraits>;

using VDirectoryStream = VOwnedHandle<VReleasedBy<DIR, ::closedir>>;

}  // namespace Marigold
