#include "VRateLimit.h"

#include <algorithm>
#include <cmath>

namespace Marigold {

namespace {
constexpr double kLeastCapacityBytes = 4 * 1024;
constexpr double kCapacitySeconds = 0.2;
}  // namespace

VRateLimit::VRateLimit(std::uint64_t bytesPerSecond)
    : rate_(bytesPerSecond),
      capacity_(std::max(kLeastCapacityBytes, static_cast<double>(bytesPerSecond) * kCapacitySeconds)),
      held_(capacity_) {}

std::size_t VRateLimit::TakeAt(std::size_t wanted, std::chrono::milliseconds& wait, Clock::time_point now) {
    wait = std::chrono::milliseconds(0);
    if (rate_ == 0 || wanted == 0) return wanted;
    const std::lock_guard<std::mutex> guard(lock_);
    if (!started_) {
        started_ = true;
        filled_ = now;
    } else if (now > filled_) {
        const double seconds = std::chrono::duration<double>(now - filled_).count();
        held_ = std::min(capacity_, held_ + seconds * static_cast<double>(rate_));
        filled_ = now;
    }
    // Whole requests while the bucket holds them; once it does not, nothing until it is
    // full again, so that a connection is woken at most five times a second rather than
    // for every buffer: each wake-up costs as much as several buffers do, and a capped run
    // lasts long. A request larger than the bucket gets what a full one holds.
    const double need = std::min(static_cast<double>(wanted), capacity_);
    if (held_ >= need) {
        const auto given = static_cast<std::size_t>(need);
        held_ -= need;
        return given;
    }
    const double seconds = (capacity_ - held_) / static_cast<double>(rate_);
    wait = std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
    if (wait.count() < 1) wait = std::chrono::milliseconds(1);
    return 0;
}

void VRateLimit::GiveBack(std::size_t bytes) {
    const std::lock_guard<std::mutex> guard(lock_);
    held_ = std::min(capacity_, held_ + static_cast<double>(bytes));
}

}  // namespace Marigold
