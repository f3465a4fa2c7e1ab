// The command that carries out the upload and the connection test over the platform's
// FTP client.
#pragma once

#include <memory>

#include "../boundary/VLock.h"
#include "../command/CVFTP.h"
#include "../platform/VFtpClient.h"
#include "../platform/VTempFiles.h"
#include "VTransferReporter.h"

namespace Marigold {

// The two handles of one open connection. Connect hands it out with both handles;
// Disconnect closes them, the connection first. Beside them, what tells the host's
// transfer-events service about the connection (none in a session made without Connect).
// The handles report while they close, so they always go before the reporter.
struct VFTPSession {
    VFtpHandle internet;
    VFtpHandle connection;
    std::unique_ptr<VTransferReporter> reporter;

    ~VFTPSession() {
        connection.Reset();
        internet.Reset();
    }
};

class CVFTP_Win final : public CVFTP {
public:
    // client and files default to the platform's; a test passes its own. Both outlive
    // the command.
    CVFTP_Win(IVServicesManager* services, VResult& status,
              IVFtpClient& client = VPlatformFtpClient(),
              IVTempFiles& files = VPlatformTempFiles());

    // Uploads every file of the list over one connection.
    VResult Execute() override;
    void Destroy() override;  // slot 16
    // Uploads a small file into the remote directory and deletes it again.
    bool TestConnection() override;  // slot 17

    // The steps that Execute and TestConnection are made of.
    // Null when there are no settings or the connection failed (reported).
    std::unique_ptr<VFTPSession> Connect();
    VResult Upload(VFTPSession* session, const VUnit* localPath, bool deleteRemoteAfter);
    VResult Disconnect(std::unique_ptr<VFTPSession> session);

private:
    ~CVFTP_Win();

    VResult UploadFileList(VFTPSession* session);
    VResult UploadTestFile(VFTPSession* session);
    VResult ReportUploadFailure();
    VResult ReportVerifyFailure();
    std::int32_t Retries();

    IVFtpClient& client_;
    IVTempFiles& tempFiles_;
    VLock transferLock_;  // held by a run or a test for all its network calls
};

}  // namespace Marigold
