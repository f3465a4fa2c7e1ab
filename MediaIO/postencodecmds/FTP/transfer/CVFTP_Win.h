// The command that carries out the upload and the connection test over the platform's
// FTP client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../boundary/VLock.h"
#include "../command/CVFTP.h"
#include "../platform/VFtpClient.h"
#include "../platform/VLocalFiles.h"
#include "../platform/VTempFiles.h"
#include "../settings/VDeliverySettings.h"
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
    std::optional<std::vector<std::string>> features{};  // FEAT's list, once asked; none when refused
    // The delivery settings as they stood when the connection opened; a change made
    // meanwhile takes effect with the next connection.
    VDelivery delivery{};
    // With verify=digest: how the server is asked for digests, chosen from its features at
    // the first file; none when it offers none (and the run checks sizes, said once).
    std::optional<VDigestChoice> digest{};
    bool digestUnavailableTold = false;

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
        // Where the next attempt goes on from, found already (an earlier run's temporary).
        std::optional<std::uint64_t> resumeFrom;
        const char* check = nullptr;  // done: the check it passed ("sha-256", "size"), null for none
    };

    // What the server held under the remote path before the first attempt at a file: its
    // size, 0 for no file. Unknown (whyUnknown says why) when it was not asked or gave no
    // answer; then no attempt goes on from a part.
    struct VRemoteBefore {
        bool known = false;
        std::uint64_t size = 0;
        VFromStartReason whyUnknown = kFromStartCannotResume;
    };

    // Why a connection could not be opened or logged in.
    struct VConnectFailure {
        std::uint32_t code = 0;
        std::uint32_t reply = 0;
        std::string replyText;
    };
    // A connection with the shared settings. The run's first (primary) tells the host of a
    // failure and reports it; another of the same run only gives back why it failed.
    // connection: which of the run's connections it is, from 1 (the primary one).
    std::unique_ptr<VFTPSession> OpenSession(std::uint32_t connection, VConnectFailure& failure);
    void CloseSession(std::unique_ptr<VFTPSession> session, bool primary);

    // The files of the list over the run's connections (CVFTP_WinRun.cpp): each connection
    // takes the next step as it becomes free, until the first failure; the result is that
    // failure's.
    struct VRun;
    VResult UploadFileList(VFTPSession* session);
    void RunSteps(VRun& run, VFTPSession& session);
    void RunAnotherConnection(VRun& run);
    void MoveToTrash(VFTPSession& session, const UTF16String& path);
    // False when a failure of this run has been reported already: the run's report is its
    // first failure's.
    bool FirstFailureOfRun();
    // How many connections the run may spread its files over.
    std::size_t ConnectionsOf(const VFTPSession& session);
    // The cap on the run's upload rate in bytes per second, 0 for none.
    std::uint64_t RateLimitOf(const VFTPSession& session);
    VResult UploadTestFile(VFTPSession* session);
    // Stores the file with the attempts the retries give, as the delivery settings say
    // (under a temporary name first, the check after it, a file already there left); reports
    // the failure. maySkip: existing=skip-same may leave the file (not for the Test file).
    VResult StoreWithAttempts(VFTPSession* session, VTransferReporter& events, const UTF16String& local,
                              const UTF16String& remote, bool maySkip = true);
    VAttempt StoreOnce(VFTPSession* session, VTransferReporter& events, const UTF16String& local,
                       const UTF16String& remote, const VAttempt& previous, const VRemoteBefore& before);
    VRemoteBefore RemoteBefore(VFTPSession* session, const UTF16String& local, const UTF16String& remote);
    std::uint64_t ResumeOffset(VFTPSession* session, VTransferReporter& events, const UTF16String& local,
                               const UTF16String& remote, const VAttempt& previous, const VRemoteBefore& before);
    VAttempt Verify(VFTPSession* session, VTransferReporter& events, const UTF16String& remote, std::uint64_t localSize,
                    const VFtpStore& store);
    VAttempt VerifyDigest(VFTPSession* session, VTransferReporter& events, const UTF16String& remote,
                          std::uint64_t localSize, const VFtpStore& store);
    // The server's feature list, asked once a run; null when it has none to give.
    const std::vector<std::string>* Features(VFTPSession* session);
    // The digest the run checks files by: none unless verify=digest and the server offers one.
    VDigestChoice DigestOf(VFTPSession* session, VTransferReporter& events);
    void DigestUnavailable(VFTPSession* session, VTransferReporter& events, std::uint32_t reply);
    // existing=skip-same: whether the server holds the file already, with its size (and,
    // with a digest, its digest); told to the host when it does.
    bool AlreadyThere(VFTPSession* session, VTransferReporter& events, const UTF16String& local,
                      const UTF16String& remote, const VDigestChoice& digest);
    // publish=rename: the checked temporary renamed onto the final name; where the server
    // will not rename onto a file that is there, that file is deleted first.
    VAttempt Publish(VFTPSession* session, VTransferReporter& events, const UTF16String& temporary,
                     const UTF16String& remote, VAttempt stored);
    // publish=rename with a digest: how much of the file an earlier run's temporary holds,
    // when the next store can go on from it; nothing when there is none to go on from.
    std::optional<std::uint64_t> LeftoverOf(VFTPSession* session, const UTF16String& temporary,
                                            std::uint64_t localSize);
    // The temporary of a file that failed: removed, or kept for the next run to go on from.
    void LeaveTemporary(VFTPSession* session, VTransferReporter& events, const UTF16String& temporary, bool keep);
    VResult MakeRemoteDirectory(VFTPSession* session, VTransferReporter& events, const UTF16String& local,
                                const UTF16String& remote);
    // Reports a file that failed before any attempt: it begins and fails at once.
    VResult FailBeforeSending(VTransferReporter& events, const UTF16String& local, const UTF16String& remote,
                              std::uint32_t code, std::uint32_t reply, const std::string& replyText = std::string());
    // The connection test cannot use its folder: the host hears why, the user sees the
    // verify-failure text.
    VResult TestFolderUnusable(VFTPSession* session, const UTF16String& folder, VTestFolderProblem problem,
                               std::uint32_t code);
    // After a failed attempt with another to follow: the wait that retry-wait asks for when
    // the failure may pass by itself, told to the host first. waits counts the waits made for
    // this file, each twice the one before. False when the run was cancelled meanwhile.
    bool WaitBeforeAttempt(VFTPSession* session, VTransferReporter& events, std::uint32_t nextAttempt,
                           std::uint32_t code, std::uint32_t reply, std::uint32_t& waits);
    VResult ReportUploadFailure(std::uint32_t code);
    VResult ReportVerifyFailure();
    std::int32_t Retries();

    // The run in progress over several connections: only its first failure is reported.
    VRun* run_ = nullptr;
    IVFtpClient& client_;
    IVTempFiles& tempFiles_;
    IVLocalFiles& localFiles_;
    VLock transferLock_;  // held by a run or a test for all its network calls
};

}  // namespace Marigold
