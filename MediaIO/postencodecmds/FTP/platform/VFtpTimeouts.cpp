#include <mutex>

#include "VFtpClient.h"

namespace Marigold {

namespace {
std::mutex gTimeoutsLock;
VFtpTimeouts gTimeouts;  // the defaults of VFtpTimeouts until a test changes them
}  // namespace

VFtpTimeouts VGetFtpTimeouts() {
    std::lock_guard<std::mutex> guard(gTimeoutsLock);
    return gTimeouts;
}

void VSetFtpTimeouts(const VFtpTimeouts& timeouts) {
    std::lock_guard<std::mutex> guard(gTimeoutsLock);
    gTimeouts = timeouts;
}

}  // namespace Marigold
