// The command that carries out the upload and the connection test over the platform's
// FTP client.
#pragma once

#include "../boundary/VLock.h"
#include "../command/CVFTP.h"

namespace Marigold {

class CVFTP_Win final : public CVFTP {
public:
    CVFTP_Win(IVServicesManager* services, VResult& status);
    ~CVFTP_Win() override;

    VResult Execute() override;
    bool TestConnection() override;

private:
    VLock transferLock_;  // held by a run or a test for all its network calls
};

}  // namespace Marigold
