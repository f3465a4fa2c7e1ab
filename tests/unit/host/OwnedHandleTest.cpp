// The owned-handle template: each handle is given back exactly once, whichever way its
// holder lets it go, and a give-back that fails is reported.
#include <gtest/gtest.h>

#include <vector>

#include "FTP/host/VOwnedHandle.h"

using namespace Marigold;

namespace {

std::vector<int> gClosed;

// A descriptor-like handle: -1 holds nothing; closing 13 fails.
struct CountedTraits {
    using Value = int;
    static int Invalid() { return -1; }
    static bool Release(int handle) {
        gClosed.push_back(handle);
        return handle != 13;
    }
};
using Counted = VOwnedHandle<CountedTraits>;

struct Layer {
    std::vector<void*> taken;
};
// A handle that only the layer that made it can take back; the traits' Release says nothing.
struct LayerTraits {
    using Owner = Layer;
    using Value = void*;
    static void Release(Layer& layer, void* handle) { layer.taken.push_back(handle); }
};

TEST(OwnedHandleTest, EachHandleIsClosedOnceWhateverHappensToItsHolder) {
    gClosed.clear();
    {
        Counted first(1);
        Counted second(std::move(first));  // 1 moves, nothing is closed
        EXPECT_FALSE(first);
        Counted third(3);
        third = std::move(second);  // 3 is closed, 1 moves on
        EXPECT_EQ(third.Get(), 1);
        third.Reset(4);                        // 1 is closed
        const int kept = Counted(5).Detach();  // 5 is the caller's now
        EXPECT_EQ(kept, 5);
        Counted failing(13);
        EXPECT_FALSE(failing.Release()) << "a close that fails is reported";
        EXPECT_TRUE(failing.Release()) << "and is not tried again";
        *Counted().Put() = 6;  // closed when the temporary goes
        Counted empty;
        EXPECT_TRUE(empty.Release());
    }  // 4 is closed
    EXPECT_EQ(gClosed, (std::vector<int>{3, 1, 13, 6, 4}));
}

TEST(OwnedHandleTest, AnOwnersHandleGoesBackToItsOwner) {
    Layer layer;
    int a = 0, b = 0;
    {
        VOwnedHandle<LayerTraits> handle(layer);
        *handle.Put() = &a;
        VOwnedHandle<LayerTraits> moved(std::move(handle));
        EXPECT_TRUE(VOwnedHandle<LayerTraits>(layer, &b).Release()) << "a Release of void always succeeds";
    }
    EXPECT_EQ(layer.taken, (std::vector<void*>{&b, &a}));
}

}  // namespace
