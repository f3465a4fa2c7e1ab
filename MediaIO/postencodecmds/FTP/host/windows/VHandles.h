// Windows only. Kernel handles, directory searches and memory that the system allocated,
// each given back when its holder goes; the module's Windows platform layer and the
// reference host's Windows sources hold theirs through these.
#pragma once

#include <windows.h>

#include "../VOwnedHandle.h"

namespace Marigold {

// A kernel handle (a file's, a token's). INVALID_HANDLE_VALUE holds nothing, and a null
// handle is never closed either.
struct VKernelHandleTraits {
    using Value = HANDLE;
    static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
    static void Release(HANDLE handle) {
        if (handle != nullptr) CloseHandle(handle);
    }
};
using VKernelHandle = VOwnedHandle<VKernelHandleTraits>;
// A directory search of FindFirstFileW.
struct VSearchHandleTraits {
    using Value = HANDLE;
    static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
    static void Release(HANDLE search) { FindClose(search); }
};
using VSearchHandle = VOwnedHandle<VSearchHandleTraits>;
// Memory that the system allocated for the caller with LocalAlloc.
using VLocalMemory = VOwnedHandle<VReleasedBy<void, LocalFree>>;
// A text of the same kind (FormatMessageW's, ConvertSidToStringSidW's).
using VLocalText = VOwnedHandle<VReleasedBy<wchar_t, LocalFree>>;

}  // namespace Marigold
