// The shared cap on a run's upload rate (platform/VRateLimit.h), on a clock of the test's
// own: what it gives over a span never passes the cap by more than its bucket, it gives
// whole requests, and it says how long to wait rather than give nothing without a reason.
#include "FTP/platform/VRateLimit.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace Marigold::Testing {
namespace {

using namespace std::chrono_literals;

TEST(RateLimitTest, NoCapGivesEverything) {
    VRateLimit none(0);
    std::chrono::milliseconds wait{};
    EXPECT_EQ(none.Take(1 << 20, wait), 1u << 20);
    EXPECT_EQ(wait, 0ms);
}

// Connections that ask as fast as they can get no more than the cap over ten seconds, plus
// the bucket they started with, and the waits they are told add up to that time.
TEST(RateLimitTest, EagerTakersStayAtTheCapAndAreToldHowLongToWait) {
    struct Case {
        std::uint64_t rate;
        std::size_t ask;
        int takers;
    };
    for (const Case c : {Case{4u << 20, 64 * 1024, 1}, Case{4u << 20, 64 * 1024, 4}, Case{100 * 1024, 64 * 1024, 2},
                         Case{1024, 512, 3}, Case{1024, 64 * 1024, 1}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " B/s, " + std::to_string(c.takers) + " takers");
        VRateLimit limit(c.rate);
        const auto start = VRateLimit::Clock::time_point{} + 1h;
        std::vector<VRateLimit::Clock::time_point> next(static_cast<std::size_t>(c.takers), start);
        std::uint64_t given = 0;
        std::size_t smallest = c.ask;
        for (;;) {
            // The taker whose wait ends first asks next.
            std::size_t who = 0;
            for (std::size_t i = 1; i < next.size(); ++i)
                if (next[i] < next[who]) who = i;
            const auto now = next[who];
            if (now - start >= 10s) break;
            std::chrono::milliseconds wait{};
            const std::size_t got = limit.TakeAt(c.ask, wait, now);
            if (got == 0) {
                ASSERT_GT(wait, 0ms);
                next[who] = now + wait;
            } else {
                EXPECT_EQ(wait, 0ms);
                given += got;
                if (got < smallest) smallest = got;
            }
        }
        const double bucket = std::max(4.0 * 1024, c.rate * 0.2);
        EXPECT_LE(given, c.rate * 10 + bucket);
        EXPECT_GE(given, c.rate * 10 * 0.95);
        // Whole requests, never a few bytes at a time.
        EXPECT_EQ(smallest, std::min<std::size_t>(c.ask, static_cast<std::size_t>(bucket)));
    }
}

}  // namespace
}  // namespace Marigold::Testing
