// Windows only. The reference host's kernel handles and LocalAlloc'd memory, each given
// back when its holder goes. The module holds its own through the same template
// (FTP/host/VOwnedHandle.h); these traits are the host's, because the host includes no
// platform header of the module's.
#pragma once

#include <windows.h>

#include "FTP/host/VOwnedHandle.h"

namespace Marigold {

// A file's handle holds nothing at INVALID_HANDLE_VALUE; a null one is never closed either.
struct VHostHandleTraits {
    using Value = HANDLE;
    static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
    static void Release(HANDLE handle) {
        if (handle != nullptr) CloseHandle(handle);
    }
};
using VHostHandle = VOwnedHandle<VHostHandleTraits>;

using VHostLocalMemory = VOwnedHandle<VReleasedBy<void, LocalFree>>;

}  // namespace Marigold
