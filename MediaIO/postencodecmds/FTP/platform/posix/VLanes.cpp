// POSIX only. The lanes of a run in the calling thread: each lane has a stack of its own
// (ucontext), and the loop here switches to a lane that can go on, and, when every lane
// waits, polls the sockets of all of them at once and wakes the ones that are ready. A lane
// gives way only in VLanePoll, VLaneSleep and VLaneAwaitChange, so between two of those it
// runs alone, as a run over one connection does. No thread is started.
//
// The sanitizers are told of each switch between stacks (AddressSanitizer's fiber switch
// and ThreadSanitizer's fibers), without which they take one stack for another.
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "../VLanes.h"
#include "VLaneWait.h"

#if defined(__SANITIZE_ADDRESS__)
#define FTP_LANES_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FTP_LANES_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define FTP_LANES_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FTP_LANES_TSAN 1
#endif
#endif
#if defined(FTP_LANES_ASAN)
#include <dlfcn.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(FTP_LANES_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace Marigold {

namespace {

using Clock = std::chrono::steady_clock;

// What one lane's steps need: the module's own calls, libcurl's and OpenSSL's (a TLS
// handshake among them) and the host's. The sanitizers' frames are larger. The memory is
// reserved, not used: only the pages a lane touches count.
#if defined(FTP_LANES_ASAN) || defined(FTP_LANES_TSAN)
constexpr std::size_t kStackBytes = 8u << 20;
#else
constexpr std::size_t kStackBytes = 1u << 20;
#endif
// The longest a wait lasts before a lane that waits for a flag or a change looks again.
constexpr int kLongestSliceMs = 50;

// A stack with a page below it that faults, so that a lane that runs out of stack stops
// rather than writing over something else.
class VLaneStack {
public:
    bool Make() {
        page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        void* memory = ::mmap(nullptr, kStackBytes + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) return false;
        memory_ = memory;
#if defined(FTP_LANES_ASAN)
        // The frames of a stack unmapped before may have left their marks here.
        __asan_unpoison_memory_region(Bottom(), kStackBytes);
#endif
        return ::mprotect(memory_, page_, PROT_NONE) == 0;
    }
    ~VLaneStack() {
        if (memory_ != nullptr) ::munmap(memory_, kStackBytes + page_);
    }
    VLaneStack() = default;
    VLaneStack(const VLaneStack&) = delete;
    VLaneStack& operator=(const VLaneStack&) = delete;

    void* Bottom() const { return static_cast<char*>(memory_) + page_; }
    std::size_t Size() const { return kStackBytes; }

private:
    void* memory_ = nullptr;
    std::size_t page_ = 0;
};

enum class VLaneState { Runnable, Polling, Sleeping, AwaitingChange, Done };

struct VLane {
    const VLaneBody* body = nullptr;
    std::size_t index = 0;
    ucontext_t context{};
    VLaneStack stack;
    VLaneState state = VLaneState::Runnable;
    // What a waiting lane waits for: its descriptors (Polling), until when, and a flag that
    // ends the wait (Sleeping).
    std::vector<pollfd>* descriptors = nullptr;
    int ready = 0;
    Clock::time_point until{};
    const std::atomic<bool>* stop = nullptr;
#if defined(FTP_LANES_ASAN)
    void* fakeStack = nullptr;
#endif
#if defined(FTP_LANES_TSAN)
    void* fiber = nullptr;
#endif
};

struct VLaneRun {
    ucontext_t home{};
    VLane* current = nullptr;
    std::vector<std::unique_ptr<VLane>>* lanes = nullptr;
#if defined(FTP_LANES_ASAN)
    const void* homeBottom = nullptr;
    std::size_t homeSize = 0;
    void* homeFakeStack = nullptr;
#endif
#if defined(FTP_LANES_TSAN)
    void* homeFiber = nullptr;
#endif
};

thread_local VLaneRun* tRun = nullptr;

// AddressSanitizer's own swapcontext writes a warning on standard error the first time it
// is called, since it cannot tell a switch of stacks it knows of from one it does not. The
// lanes tell it of every switch themselves (the fiber calls below), so under it they switch
// with the C library's.
void SwitchStacks(ucontext_t* from, const ucontext_t* to) {
#if defined(FTP_LANES_ASAN)
    using VSwapContext = int (*)(ucontext_t*, const ucontext_t*);
    static const VSwapContext swap = [] {
        void* library = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        void* found = library != nullptr ? ::dlsym(library, "swapcontext") : nullptr;
        return found != nullptr ? reinterpret_cast<VSwapContext>(found) : &::swapcontext;
    }();
    swap(from, to);
#else
    ::swapcontext(from, to);
#endif
}

// From the loop to a lane, and back when it gives way or ends.
void SwitchToLane(VLaneRun& run, VLane& lane) {
    run.current = &lane;
#if defined(FTP_LANES_ASAN)
    __sanitizer_start_switch_fiber(&run.homeFakeStack, lane.stack.Bottom(), lane.stack.Size());
#endif
#if defined(FTP_LANES_TSAN)
    __tsan_switch_to_fiber(lane.fiber, 0);
#endif
    SwitchStacks(&run.home, &lane.context);
#if defined(FTP_LANES_ASAN)
    __sanitizer_finish_switch_fiber(run.homeFakeStack, nullptr, nullptr);
#endif
    run.current = nullptr;
}

// From the running lane to the loop. A lane that has ended never comes back, and its
// sanitizer state goes with it.
void SwitchToLoop(VLaneRun& run, VLane& lane) {
#if defined(FTP_LANES_ASAN)
    __sanitizer_start_switch_fiber(lane.state == VLaneState::Done ? nullptr : &lane.fakeStack, run.homeBottom,
                                   run.homeSize);
#endif
#if defined(FTP_LANES_TSAN)
    __tsan_switch_to_fiber(run.homeFiber, 0);
#endif
    SwitchStacks(&lane.context, &run.home);
#if defined(FTP_LANES_ASAN)
    __sanitizer_finish_switch_fiber(lane.fakeStack, nullptr, nullptr);
#endif
}

// Where a lane begins: its body, then the loop for good.
void LaneEntry() {
    VLaneRun& run = *tRun;
    VLane& lane = *run.current;
#if defined(FTP_LANES_ASAN)
    __sanitizer_finish_switch_fiber(nullptr, &run.homeBottom, &run.homeSize);
#endif
    (*lane.body)();
    lane.state = VLaneState::Done;
    SwitchToLoop(run, lane);
}

int MillisecondsUntil(Clock::time_point when, Clock::time_point now) {
    if (when <= now) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count() + 1;
    return left > 60000 ? 60000 : static_cast<int>(left);
}

// Every lane waits: one poll for all their descriptors, bounded by the nearest end of a
// wait, then each lane that is ready again is made runnable.
void WaitForAny(std::vector<std::unique_ptr<VLane>>& lanes) {
    const Clock::time_point now = Clock::now();
    int timeout = -1;
    std::vector<pollfd> all;
    for (const auto& lane : lanes) {
        if (lane->state == VLaneState::Done || lane->state == VLaneState::Runnable) continue;
        if (lane->state == VLaneState::Polling)
            all.insert(all.end(), lane->descriptors->begin(), lane->descriptors->end());
        int slice = MillisecondsUntil(lane->until, now);
        if (lane->state == VLaneState::AwaitingChange || lane->stop != nullptr)
            slice = std::min(slice, kLongestSliceMs);
        timeout = timeout < 0 ? slice : std::min(timeout, slice);
    }
    int polled = ::poll(all.data(), all.size(), timeout);
    if (polled < 0 && errno == EINTR) polled = 0;  // a signal: nothing is ready, the times are looked at
    const Clock::time_point after = Clock::now();
    std::size_t next = 0;
    for (const auto& lane : lanes) {
        switch (lane->state) {
        case VLaneState::Polling: {
            int ready = 0;
            for (pollfd& descriptor : *lane->descriptors) {
                descriptor.revents = all[next++].revents;
                if (descriptor.revents != 0) ++ready;
            }
            if (polled < 0) {
                lane->ready = -1;
                lane->state = VLaneState::Runnable;
            } else if (ready > 0 || after >= lane->until) {
                lane->ready = ready;
                lane->state = VLaneState::Runnable;
            }
            break;
        }
        case VLaneState::Sleeping:
            if (after >= lane->until || (lane->stop != nullptr && lane->stop->load()))
                lane->state = VLaneState::Runnable;
            break;
        case VLaneState::AwaitingChange:
            if (after >= lane->until) lane->state = VLaneState::Runnable;
            break;
        default:
            break;
        }
    }
}

// Gives way from the running lane until the loop makes it runnable again.
void GiveWay(VLaneState state) {
    VLaneRun& run = *tRun;
    VLane& lane = *run.current;
    lane.state = state;
    SwitchToLoop(run, lane);
}

// Runs the lanes one after another where they cannot have stacks of their own.
void RunInTurn(const std::vector<VLaneBody>& bodies) {
    for (const VLaneBody& body : bodies) body();
}

}  // namespace

void VRunLanes(const std::vector<VLaneBody>& bodies) {
    // A lane that starts lanes of its own runs them within its turn.
    if (tRun != nullptr) return RunInTurn(bodies);
    VLaneRun run;
    std::vector<std::unique_ptr<VLane>> lanes;
    for (const VLaneBody& body : bodies) {
        auto lane = std::make_unique<VLane>();
        lane->body = &body;
        lane->index = lanes.size() + 1;
        if (!lane->stack.Make() || ::getcontext(&lane->context) != 0) return RunInTurn(bodies);
        lane->context.uc_stack.ss_sp = lane->stack.Bottom();
        lane->context.uc_stack.ss_size = lane->stack.Size();
        lane->context.uc_link = nullptr;
        ::makecontext(&lane->context, &LaneEntry, 0);
        lanes.push_back(std::move(lane));
    }
#if defined(FTP_LANES_TSAN)
    run.homeFiber = __tsan_get_current_fiber();
    for (auto& lane : lanes) lane->fiber = __tsan_create_fiber(0);
#endif
    run.lanes = &lanes;
    tRun = &run;
    for (;;) {
        bool waiting = false;
        for (auto& lane : lanes) {
            if (lane->state == VLaneState::Runnable) SwitchToLane(run, *lane);
            waiting = waiting || lane->state != VLaneState::Done;
        }
        if (!waiting) break;
        bool runnable = false;
        for (auto& lane : lanes) runnable = runnable || lane->state == VLaneState::Runnable;
        if (!runnable) WaitForAny(lanes);
    }
    tRun = nullptr;
#if defined(FTP_LANES_TSAN)
    for (auto& lane : lanes) __tsan_destroy_fiber(lane->fiber);
#endif
}

bool VInLane() { return tRun != nullptr && tRun->current != nullptr; }

std::size_t VLaneIndex() { return VInLane() ? tRun->current->index : 0; }

int VLanePoll(std::vector<pollfd>& descriptors, int timeoutMs) {
    if (!VInLane()) {
        const int polled = ::poll(descriptors.data(), descriptors.size(), timeoutMs);
        return polled < 0 && errno == EINTR ? 0 : polled;
    }
    VLane& lane = *tRun->current;
    for (pollfd& descriptor : descriptors) descriptor.revents = 0;
    lane.descriptors = &descriptors;
    lane.ready = 0;
    lane.stop = nullptr;
    lane.until = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 60000 : timeoutMs);
    GiveWay(VLaneState::Polling);
    lane.descriptors = nullptr;
    return lane.ready;
}

bool VLaneSleep(std::chrono::milliseconds duration, const std::atomic<bool>* stop) {
    const Clock::time_point until = Clock::now() + duration;
    if (!VInLane()) {
        while (!(stop != nullptr && stop->load())) {
            const Clock::time_point now = Clock::now();
            if (now >= until) return true;
            const int slice = std::min(MillisecondsUntil(until, now), stop != nullptr ? kLongestSliceMs : 60000);
            ::poll(nullptr, 0, slice);
        }
        return false;
    }
    VLane& lane = *tRun->current;
    lane.stop = stop;
    lane.until = until;
    GiveWay(VLaneState::Sleeping);
    lane.stop = nullptr;
    return !(stop != nullptr && stop->load());
}

void VLaneAwaitChange() {
    if (!VInLane()) return;
    VLane& lane = *tRun->current;
    lane.stop = nullptr;
    lane.until = Clock::now() + std::chrono::milliseconds(kLongestSliceMs);
    GiveWay(VLaneState::AwaitingChange);
}

// Lanes waiting for a change go on in the loop's next round; the caller keeps running.
void VLanesChanged() {
    if (tRun == nullptr) return;
    for (auto& lane : *tRun->lanes) {
        if (lane->state == VLaneState::AwaitingChange) lane->state = VLaneState::Runnable;
    }
}

VLaneBlockingCall::VLaneBlockingCall() = default;
VLaneBlockingCall::~VLaneBlockingCall() = default;

}  // namespace Marigold
