// Several connections of one run side by side. Each lane runs its steps one after another,
// as a run over one connection does, and only one lane runs the module's code at a time: a
// lane gives way to the others only while it waits (for the network, for the time between
// two attempts, or for another lane to change what they share). So what the lanes share
// needs no lock of its own, and the host is called by one lane at a time, never by two at
// once. Generic code only: platform/posix/ runs the lanes in the calling thread, each on a
// stack of its own, switching in the FTP client's wait for its sockets (no thread is
// started); platform/windows/ gives each lane a thread of its own, all joined before
// VRunLanes returns, which holds the run's one lane lock except while WinINet blocks.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

namespace Marigold {

using VLaneBody = std::function<void()>;

// Runs every lane to its end, side by side, and returns when all of them have returned. A
// lane must not raise: what it does is caught within it.
void VRunLanes(const std::vector<VLaneBody>& lanes);

// Whether the caller runs in a lane of VRunLanes.
bool VInLane();

// Waits as long as given, or until *stop is true (read at least every 50 ms; null: never);
// false when it was stopped. In a lane the other lanes go on meanwhile.
bool VLaneSleep(std::chrono::milliseconds duration, const std::atomic<bool>* stop);

// In a lane: gives way until another lane calls VLanesChanged (or, so that nothing waits
// for ever on a change that never comes, 50 ms have passed); the caller looks again at what
// it waits for. Outside lanes it returns at once.
void VLaneAwaitChange();
// What the lanes share has changed: every lane in VLaneAwaitChange goes on.
void VLanesChanged();

// Around a call that blocks on the network (WinINet): the other lanes run meanwhile. The
// lanes of platform/posix/ give way inside the FTP client's own wait instead, and there
// this does nothing. The system's last error is kept across the change.
class VLaneBlockingCall {
public:
    VLaneBlockingCall();
    ~VLaneBlockingCall();
    VLaneBlockingCall(const VLaneBlockingCall&) = delete;
    VLaneBlockingCall& operator=(const VLaneBlockingCall&) = delete;

private:
    bool released_ = false;
};

}  // namespace Marigold
