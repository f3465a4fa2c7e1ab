// Windows only. The objects' recursive lock on a critical section.
#include <windows.h>

#include "../VPlatformLock.h"

namespace Marigold {

namespace {
// Section() reinterprets the mutex's raw bytes as a CRITICAL_SECTION, so a larger or more strictly
// aligned one must stop the build.
static_assert(sizeof(CRITICAL_SECTION) <= 40 && alignof(CRITICAL_SECTION) <= 8,
              "VPlatformRecursiveMutex holds a CRITICAL_SECTION");
CRITICAL_SECTION* Section(unsigned char* storage) { return reinterpret_cast<CRITICAL_SECTION*>(storage); }
}  // namespace

VPlatformRecursiveMutex::VPlatformRecursiveMutex() { InitializeCriticalSection(Section(section_)); }
VPlatformRecursiveMutex::~VPlatformRecursiveMutex() { DeleteCriticalSection(Section(section_)); }
// The owning thread may enter again without blocking; each lock() needs its own unlock() before
// another thread gets in.
void VPlatformRecursiveMutex::lock() { EnterCriticalSection(Section(section_)); }
void VPlatformRecursiveMutex::unlock() { LeaveCriticalSection(Section(section_)); }

}  // namespace Marigold
