// Every object's recursive lock and its scoped holder.
#pragma once

#include <cstdint>

#include "../platform/VPlatformLock.h"

namespace Marigold {

class VLock {
public:
    VLock() = default;
    VLock(const VLock&) = delete;
    VLock& operator=(const VLock&) = delete;

    void Enter() {
        mutex_.lock();
        ++depth_;
    }
    void Leave() {
        --depth_;
        mutex_.unlock();
    }

private:
    VPlatformRecursiveMutex mutex_;
    std::int32_t depth_ = 0;  // entries held; kept for the debugger, read by nothing
};

class VLockGuard {
public:
    explicit VLockGuard(VLock& lock) : lock_(lock) { lock_.Enter(); }
    ~VLockGuard() { lock_.Leave(); }
    VLockGuard(const VLockGuard&) = delete;
    VLockGuard& operator=(const VLockGuard&) = delete;

private:
    VLock& lock_;
};

}  // namespace Marigold
