// Every object's recursive lock and its scoped holder.
#pragma once

#include <cstdint>

#include "../platform/VPlatformLock.h"

namespace Marigold {

// Recursive because locked code calls locking methods: VFTPIterator's constructor runs AddRef
// under its own guard. Each Enter needs its Leave.
class VLock {
public:
    VLock() = default;
    VLock(const VLock&) = delete;
    VLock& operator=(const VLock&) = delete;

    void Enter() { mutex_.lock(); }
    void Leave() { mutex_.unlock(); }

private:
    VPlatformRecursiveMutex mutex_;
};

class VLockGuard {
public:
    explicit VLockGuard(VLock& lock) : lock_(lock) { lock_.Enter(); }
    ~VLockGuard() { lock_.Leave(); }
    VLockGuard(const VLockGuard&) = delete;
    VLockGuard& operator=(const VLockGuard&) = delete;

private:
    // A reference, so the lock must outlive the guard.
    VLock& lock_;
};

}  // namespace Marigold
