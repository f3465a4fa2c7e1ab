// The command that carries out the upload and the connection test over the platform's
// FTP client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "../boundary/VLock.h"
#include "../command/CVFTP.h"
#include "../platform/VFtpClient.h"
#include "../platform/VLocalFiles.h"
#include "../platform/VTempFiles.h"
#include "VTransferReporter.h"

namespace Marigold {

// What the server of a session has shown it can do; learnt once per run, so that a
// server that cannot is not asked again.
enum class VServerCan : std::uint8_t { Unknown, Yes, No };

// The two handles of one open connection. Connect hands it out with both handles;
// Disconnect closes them, the connection first. Beside them, what tells the host's
// transfer-events service about the connection (none in a session made without Connect).
// The handles report while they close, so they always go before the reporter.
struct VFTPSession {
    VFtpHandle internet;
    VFtpHandle connection;
    std::unique_ptr<VTransferReporter> reporter;
    VServerCan restart = VServerCan::Unknown;     // REST before STOR
    VServerCan reportSize = VServerCan::Unknown;  // SIZE
    bool featuresAsked = false;

    ~VFTPSession() {
        connection.Reset();
        internet.Reset();
    }
};

class CVFTP_Win final : public CVFTP {
public:
    // A file at least this large is resumed after an attempt that left a part of it on the
    // server; a smaller one is sent whole again. Resuming needs to know what the server held
    // before the first attempt, which costs a request (SIZE) before every such file; a file
    // below this size costs less to send again than that request costs the many files that
    // never fail.
    static constexpr std::uint64_t kResumeFromBytes = 16ull << 20;

    // client, files and localFiles default to the platform's; a test passes its own. All
    // three outlive the command.
    CVFTP_Win(IVServicesManager* services, VResult& status, IVFtpClient& client = VPlatformFtpClient(),
              IVTempFiles& files = VPlatformTempFiles(), IVLocalFiles& localFiles = VPlatformLocalFiles());

    // Uploads every file of the list over one connection.
    VResult Execute() override;
    void Destroy() override;  // slot 16
    // Uploads a small file into the remote directory and deletes it again.
    bool TestConnection() override;  // slot 17

    // The steps that Execute and TestConnection are made of.
    // Null when there are no settings or the connection failed (reported).
    std::unique_ptr<VFTPSession> Connect();
    VResult Upload(VFTPSession* session, const VUnit* localPath, bool deleteRemoteAfter);
    // Uploads the directory's tree as <remote directory>/<its name>/..., creating the
    // remote directories that are missing.
    VResult UploadFolder(VFTPSession* session, const VUnit* localPath);
    VResult Disconnect(std::unique_ptr<VFTPSession> session);

private:
    ~CVFTP_Win();

    // How one attempt at a file ended.
    struct VAttempt {
        bool done = false;
        std::uint32_t code = 0;   // the code for the upload-failure message
        std::uint32_t reply = 0;  // the server's last reply in the failed step
        std::string replyText;    // that reply's words
        // The remote file may hold the first part of what this run sent of the file, so the
        // next attempt may go on from there.
        bool resumable = false;
        std::optional<std::uint64_t> localSize;
        // How far into the file this run's bytes reached (the attempt's offset and what it
        // sent): the server holds no more of them. Unknown when the client cannot tell.
        std::optional<std::uint64_t> sentUpTo;
    };

    // What the server held under the remote path before the first attempt at a file: its
    // size, 0 for no file. Unknown (whyUnknown says why) when it was not asked or gave no
    // answer; then no attempt goes on from a part.
    struct VRemoteBefore {
        bool known = false;
        std::uint64_t size = 0;
        VFromStartReason whyUnknown = kFromStartCannotResume;
    };

    VResult UploadFileList(VFTPSession* session);
    VResult UploadTestFile(VFTPSession* session);
    VResult UploadTree(VFTPSession* session, VTransferReporter& events, const UTF16String& localDirectory,
                       const UTF16String& remoteDirectory);
    // Stores the file with the attempts the retries give; reports the failure.
    VResult StoreWithAttempts(VFTPSession* session, VTransferReporter& events, const UTF16String& local,
                              const UTF16String& remote);
    VAttempt StoreOnce(VFTPSession* session, VTransferReporter& events, const UTF16String& local,
                       const UTF16String& remote, const VAttempt& previous, const VRemoteBefore& before);
    VRemoteBefore RemoteBefore(VFTPSession* session, const UTF16String& local, const UTF16String& remote);
    std::uint64_t ResumeOffset(VFTPSession* session, VTransferReporter& events, const UTF16String& local,
                               const UTF16String& remote, const VAttempt& previous, const VRemoteBefore& before);
    VAttempt Verify(VFTPSession* session, VTransferReporter& events, const UTF16String& remote, std::uint64_t localSize,
                    const VFtpStore& store);
    VResult MakeRemoteDirectory(VFTPSession* session, VTransferReporter& events, const UTF16String& local,
                                const UTF16String& remote);
    // Reports a file that failed before any attempt: it begins and fails at once.
    VResult FailBeforeSending(VTransferReporter& events, const UTF16String& local, const UTF16String& remote,
                              std::uint32_t code, std::uint32_t reply, const std::string& replyText = std::string());
    // The connection test cannot use its folder: the host hears why, the user sees the
    // verify-failure text.
    VResult TestFolderUnusable(VFTPSession* session, const UTF16String& folder, VTestFolderProblem problem,
                               std::uint32_t code);
    VResult ReportUploadFailure(std::uint32_t code);
    VResult ReportVerifyFailure();
    std::int32_t Retries();

    IVFtpClient& client_;
    IVTempFiles& tempFiles_;
    IVLocalFiles& localFiles_;
    VLock transferLock_;  // held by a run or a test for all its network calls
};

}  // namespace Marigold
