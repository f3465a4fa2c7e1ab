// The cap on a run's upload rate, shared by all its connections: a bucket that fills at the
// cap's rate and holds at most a fifth of a second of it (4 KiB at least). A connection
// takes from it what it is about to read from the local file for sending, and when it is
// empty waits the time it is told, without spinning, before it asks again. So the run's
// bytes stay at or under the cap over any few seconds however many connections share it,
// and an idle connection leaves its share to the others. Generic code only: the FTP clients
// ask it where they read the file (libcurl's read callback, WinINet's write loop).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace Marigold {

class VRateLimit {
public:
    using Clock = std::chrono::steady_clock;

    explicit VRateLimit(std::uint64_t bytesPerSecond);
    VRateLimit(const VRateLimit&) = delete;
    VRateLimit& operator=(const VRateLimit&) = delete;

    std::uint64_t BytesPerSecond() const { return rate_; }
    // The largest request served whole: the bucket's size.
    std::size_t Largest() const { return static_cast<std::size_t>(capacity_); }

    // How many of the wanted bytes may be read for sending now: all of them (at most the
    // bucket's size), or 0, and wait then says how long until they may.
    std::size_t Take(std::size_t wanted, std::chrono::milliseconds& wait) { return TakeAt(wanted, wait, Clock::now()); }
    // Bytes taken and not sent after all (the file ended sooner) are there for the next.
    void GiveBack(std::size_t bytes);
    // The same at a given time (for tests).
    std::size_t TakeAt(std::size_t wanted, std::chrono::milliseconds& wait, Clock::time_point now);

private:
    std::mutex lock_;
    const std::uint64_t rate_;
    const double capacity_;
    double held_;
    Clock::time_point filled_;
    bool started_ = false;
};

}  // namespace Marigold
