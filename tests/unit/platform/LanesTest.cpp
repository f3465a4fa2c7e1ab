// The lanes of a run (platform/VLanes.h): each runs to its end, a lane that waits lets the
// others go on, no two run the module's code at once, and a change wakes a lane that waits
// for one.
#include "FTP/platform/VLanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace Marigold::Testing {
namespace {

using namespace std::chrono_literals;

// Records what the lanes do, and fails when two of them are inside their steps at once.
struct VTurns {
    std::vector<std::string> log;
    int inside = 0;
    bool overlapped = false;

    void Step(const std::string& what) {
        if (++inside > 1) overlapped = true;
        log.push_back(what);
        --inside;
    }
};

TEST(LanesTest, EachLaneRunsToItsEndAndAWaitLetsTheOthersGoOn) {
    VTurns turns;
    bool inLane = false;
    const std::vector<VLaneBody> lanes{
        [&] {
            inLane = VInLane();
            turns.Step("a1");
            VLaneSleep(300ms, nullptr);  // b goes on meanwhile
            turns.Step("a2");
        },
        [&] {
            turns.Step("b1");
            turns.Step("b2");
        },
    };
    const auto began = std::chrono::steady_clock::now();
    VRunLanes(lanes);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
    EXPECT_TRUE(inLane);
    EXPECT_FALSE(VInLane());
    EXPECT_FALSE(turns.overlapped);
    ASSERT_EQ(turns.log.size(), 4u);
    EXPECT_EQ(turns.log.front(), "a1");
    EXPECT_EQ(turns.log.back(), "a2");  // the sleeping lane did not hold b up
}

TEST(LanesTest, ALaneAwaitingAChangeGoesOnWhenAnotherMakesOne) {
    VTurns turns;
    bool ready = false;
    int looks = 0;
    const std::vector<VLaneBody> lanes{
        [&] {
            while (!ready) {
                ++looks;
                VLaneAwaitChange();
            }
            turns.Step("waiter saw it");
        },
        [&] {
            VLaneSleep(100ms, nullptr);
            ready = true;
            turns.Step("changed");
            VLanesChanged();
        },
    };
    VRunLanes(lanes);
    EXPECT_FALSE(turns.overlapped);
    EXPECT_EQ(turns.log, (std::vector<std::string>{"changed", "waiter saw it"}));
    // It looked again now and then, not in a tight loop.
    EXPECT_LT(looks, 1000);
}

TEST(LanesTest, ASleepEndsEarlyWhenItsFlagIsSet) {
    std::atomic<bool> stop{false};
    bool slept = true;
    const std::vector<VLaneBody> lanes{
        [&] { slept = VLaneSleep(std::chrono::hours(1), &stop); },
        [&] {
            VLaneSleep(50ms, nullptr);
            stop = true;
        },
    };
    VRunLanes(lanes);
    EXPECT_FALSE(slept);
    // Outside lanes too.
    EXPECT_FALSE(VLaneSleep(std::chrono::hours(1), &stop));
    EXPECT_TRUE(VLaneSleep(1ms, nullptr));
}

TEST(LanesTest, ManyLanesWithBlockingCallsNeverOverlap) {
    VTurns turns;
    std::vector<VLaneBody> lanes;
    for (int lane = 0; lane < 16; ++lane) {
        lanes.push_back([&turns, lane] {
            for (int step = 0; step < 20; ++step) {
                turns.Step(std::to_string(lane));
                if (step % 2 == 0) {
                    const VLaneBlockingCall blocking;  // where WinINet would block
                    std::this_thread::sleep_for(1ms);
                } else {
                    VLaneSleep(1ms, nullptr);
                }
            }
        });
    }
    VRunLanes(lanes);
    EXPECT_FALSE(turns.overlapped);
    EXPECT_EQ(turns.log.size(), 16u * 20u);
}

}  // namespace
}  // namespace Marigold::Testing
