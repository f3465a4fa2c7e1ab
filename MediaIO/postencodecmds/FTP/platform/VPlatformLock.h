// The lock primitive behind VLock: a mutex that its owner may enter again. Generic code
// only: on Windows it is a critical section (platform/windows/VCriticalSection.cpp), kept
// in storage of its size so that no header of the module needs <windows.h>; elsewhere the
// standard library's recursive mutex.
#pragma once

#if defined(_WIN32)

namespace Marigold {

class VPlatformRecursiveMutex {
public:
    VPlatformRecursiveMutex();   // InitializeCriticalSection
    ~VPlatformRecursiveMutex();  // DeleteCriticalSection
    VPlatformRecursiveMutex(const VPlatformRecursiveMutex&) = delete;
    VPlatformRecursiveMutex& operator=(const VPlatformRecursiveMutex&) = delete;

    void lock();    // EnterCriticalSection
    void unlock();  // LeaveCriticalSection

private:
    alignas(8) unsigned char section_[40];  // a CRITICAL_SECTION of 64-bit Windows
};

}  // namespace Marigold

#else

#include <mutex>

namespace Marigold {
using VPlatformRecursiveMutex = std::recursive_mutex;
}

#endif
