// The lock primitive behind VLock: a mutex that its owner may enter again. The standard
// library's recursive mutex serves on every platform the module builds for.
#pragma once

#include <mutex>

namespace Marigold {
using VPlatformRecursiveMutex = std::recursive_mutex;
}
