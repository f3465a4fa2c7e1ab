#include "CVFTP_Win.h"

namespace Marigold {

CVFTP_Win::CVFTP_Win(IVServicesManager* services, VResult& status) : CVFTP(services, status) {}

CVFTP_Win::~CVFTP_Win() = default;

VResult CVFTP_Win::Execute() {
    VLockGuard transfer(transferLock_);
    return V_E_FTP;
}

bool CVFTP_Win::TestConnection() {
    VLockGuard transfer(transferLock_);
    return false;
}

}  // namespace Marigold
