// POSIX only. The reference host's file descriptors and directory streams, each closed
// when its holder goes. The module holds its own through the same template
// (FTP/host/VOwnedHandle.h); these traits are the host's, because the host includes no
// platform header of the module's.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include "FTP/host/VOwnedHandle.h"

namespace Marigold::PrivateFiles {

struct VDescriptorTraits {
    using Value = int;
    static int Invalid() { return -1; }
    // False when close reports that the data may not have reached the file.
    static bool Release(int descriptor) { return ::close(descriptor) == 0; }
};
using VDescriptor = VOwnedHandle<VDescriptorTraits>;

using VFolderStream = VOwnedHandle<VReleasedBy<DIR, ::closedir>>;

}  // namespace Marigold::PrivateFiles
