// What ends a command's transfers from another thread: a host's cancel (Ctrl-C in a
// terminal host) wakes a wait between two attempts at once, and the steps that follow see
// it and stop instead of going on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "../platform/VLanes.h"

namespace Marigold {

class VRunCancel {
public:
    // From any thread, any number of times.
    void Cancel() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            cancelled_.store(true);
        }
        wake_.notify_all();
    }
    bool Cancelled() const { return cancelled_.load(); }
    // What the FTP client reads while it waits for the network.
    const std::atomic<bool>* Flag() const { return &cancelled_; }

    // Waits as long as given; false when cancelled before (or while) that passed. In a lane
    // of a run over several connections the other lanes go on meanwhile, and the cancel is
    // seen within VLaneSleep's slice.
    bool Wait(std::chrono::milliseconds duration) {
        if (VInLane()) return VLaneSleep(duration, &cancelled_);
        std::unique_lock<std::mutex> guard(lock_);
        return !wake_.wait_for(guard, duration, [this] { return cancelled_.load(); });
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace Marigold
