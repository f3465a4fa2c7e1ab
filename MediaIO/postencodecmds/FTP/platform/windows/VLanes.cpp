// Windows only. The lanes of a run as threads: WinINet's calls block the thread that makes
// them, so each lane has one of its own, and the calling thread only waits for them all. A
// lane holds the run's one lane lock while it runs the module's steps and lets go of it
// only around a call that blocks on the network (VLaneBlockingCall), a wait between two
// attempts and a wait for another lane: one lane at a time runs the module's code, as on
// the other platforms, and the host is never called by two at once.
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "../VLanes.h"

namespace Marigold {

namespace {

using Clock = std::chrono::steady_clock;

// The longest a wait lasts before a lane that waits for a flag or a change looks again.
constexpr std::chrono::milliseconds kLongestSlice{50};

struct VLaneRun {
    std::mutex lock;
    std::condition_variable changed;
};

thread_local VLaneRun* tRun = nullptr;
thread_local std::unique_lock<std::mutex>* tHold = nullptr;

void RunAsLane(VLaneRun& run, const VLaneBody& body) {
    std::unique_lock<std::mutex> hold(run.lock);
    tRun = &run;
    tHold = &hold;
    body();
    tHold = nullptr;
    tRun = nullptr;
}

}  // namespace

void VRunLanes(const std::vector<VLaneBody>& bodies) {
    // A lane that starts lanes of its own runs them within its turn.
    if (tRun != nullptr) {
        for (const VLaneBody& body : bodies) body();
        return;
    }
    VLaneRun run;
    std::vector<std::thread> threads;
    std::size_t started = 0;
    try {
        for (; started < bodies.size(); ++started) {
            const VLaneBody& body = bodies[started];
            threads.emplace_back([&run, &body] { RunAsLane(run, body); });
        }
    } catch (const std::system_error&) {
        // No more threads to be had: the lanes left run in this one, as a lane among the others.
        for (; started < bodies.size(); ++started) RunAsLane(run, bodies[started]);
    }
    for (std::thread& thread : threads) thread.join();
}

bool VInLane() { return tRun != nullptr; }

bool VLaneSleep(std::chrono::milliseconds duration, const std::atomic<bool>* stop) {
    const Clock::time_point until = Clock::now() + duration;
    for (;;) {
        if (stop != nullptr && stop->load()) return false;
        const Clock::time_point now = Clock::now();
        if (now >= until) return true;
        auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1);
        if (stop != nullptr && slice > kLongestSlice) slice = kLongestSlice;
        if (tHold != nullptr) {
            tRun->changed.wait_for(*tHold, slice);
        } else {
            Sleep(static_cast<DWORD>(slice.count()));
        }
    }
}

void VLaneAwaitChange() {
    if (tHold == nullptr) return;
    tRun->changed.wait_for(*tHold, kLongestSlice);
}

void VLanesChanged() {
    if (tRun != nullptr) tRun->changed.notify_all();
}

VLaneBlockingCall::VLaneBlockingCall() {
    if (tHold == nullptr) return;
    tHold->unlock();
    released_ = true;
}

VLaneBlockingCall::~VLaneBlockingCall() {
    if (!released_) return;
    const DWORD error = GetLastError();
    tHold->lock();
    SetLastError(error);
}

}  // namespace Marigold
