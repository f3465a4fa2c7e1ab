// Lets a fixed number of threads start a step together. It spins rather than sleeps:
// std::barrier's waits have been seen to lose a wake-up where the C++ library has no futex
// underneath (mingw-w64's), and a test must never hang on its own starting line.
#pragma once

#include <atomic>
#include <thread>

namespace Marigold::Testing {

class SpinBarrier {
public:
    explicit SpinBarrier(int threads) : threads_(threads) {}
    SpinBarrier(const SpinBarrier&) = delete;
    SpinBarrier& operator=(const SpinBarrier&) = delete;

    void arrive_and_wait() {
        const unsigned generation = generation_.load(std::memory_order_acquire);
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == threads_) {
            arrived_.store(0, std::memory_order_relaxed);
            generation_.fetch_add(1, std::memory_order_acq_rel);
            return;
        }
        while (generation_.load(std::memory_order_acquire) == generation) std::this_thread::yield();
    }

private:
    const int threads_;
    std::atomic<int> arrived_{0};
    std::atomic<unsigned> generation_{0};
};

}  // namespace Marigold::Testing
