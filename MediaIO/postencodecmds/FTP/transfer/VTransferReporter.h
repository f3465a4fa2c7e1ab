// Tells the host's transfer-events service what a connection does, when the host offers
// one. Without the service every call here returns at once, and no observer is given to
// the FTP client, so a run costs what it did before the service existed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "../boundary/VHeldService.h"
#include "../host/IVServicesManager.h"
#include "../host/IVTransferEvents.h"
#include "../host/UTF16String.h"
#include "../platform/VFtpClient.h"

namespace Marigold {

class VTransferReporter final : public IVFtpObserver {
public:
    // Asks the services manager (may be null) for the events service. connection: which of
    // the run's connections this one is, from 1.
    explicit VTransferReporter(IVServicesManager* services, std::uint32_t connection = 1);
    VTransferReporter(const VTransferReporter&) = delete;
    VTransferReporter& operator=(const VTransferReporter&) = delete;

    // The observer to hand to the FTP client: null without the service.
    IVFtpObserver* Observer() { return events_ ? this : nullptr; }

    void ConnectionOpening(const UTF16String& server, std::uint32_t port);
    void ConnectionOpened();
    // replyText: the server's words in the reply (UTF-8 as it came), empty for none.
    void ConnectionFailed(std::uint32_t code, std::uint32_t reply, const std::string& replyText,
                          std::uint32_t limitSeconds);
    void ConnectionClosed();

    // A file's attempts begin; the started event follows once the client has opened it.
    void FileBegins(const UTF16String& localPath, const UTF16String& remotePath);
    void AttemptFailed(std::uint32_t attempt, std::uint32_t code, std::uint32_t reply, const std::string& replyText,
                       bool retryFollows);
    // check: the check the file passed, null when none was made.
    void FileDone(const char* check = nullptr);
    void FileFailed(std::uint32_t attempts, std::uint32_t code, std::uint32_t reply, const std::string& replyText);
    void DigestUnavailable(std::uint32_t reply);
    void FilePublished(const UTF16String& temporary, bool replaced);
    void TemporaryLeft(const UTF16String& temporary, VTransferTemporary what);
    void FileAlreadyThere(std::uint64_t size, const char* check);
    void FileTrashed(const UTF16String& localPath, bool moved);
    // The next attempt at the current file goes on from this byte.
    void FileResumed(std::uint64_t offset);
    // The next attempt at the current file sends it whole although a part of it is on the
    // server (held: what the server holds, kTransferSizeUnknown when not asked).
    void FileFromStart(VFromStartReason reason, std::uint64_t held);
    // The connection test has no place for its local file (folder: empty when none).
    void TestFolderUnusable(const UTF16String& folder, VTestFolderProblem problem, std::uint32_t code);
    void SizeUnchecked(std::uint32_t reply);
    // The next attempt at the current file waits this long after a transient failure.
    void RetryWaiting(std::uint32_t nextAttempt, std::uint32_t seconds, std::uint32_t code, std::uint32_t reply);
    void DirectoryReady(const UTF16String& localPath, const UTF16String& remotePath, bool existed);
    void EntrySkipped(const UTF16String& localPath, bool link);
    // After the run's first failure: a file (or a folder) that was never begun.
    void FileNotStarted(const UTF16String& localPath, const UTF16String& remotePath, bool folder);
    // The server took fewer of the run's connections than were asked for.
    void ConnectionsRefused(std::uint32_t took, std::uint32_t asked, std::uint32_t code, std::uint32_t reply,
                            const std::string& replyText);

    // What the FTP client tells.
    bool WantsProtocolLines() override;
    void OnProtocolLine(bool sent, const std::string& line) override;
    void OnPutOpened(std::uint64_t size) override;
    void OnPutProgress(std::uint64_t sent) override;

private:
    VTransferEvent Event(VTransferEventKind kind) const;
    VTransferEvent FileEvent(VTransferEventKind kind) const;
    // The server's words as the event's text; null for none. Valid until the next call.
    const VUnit* Words(const std::string& replyText);
    void Send(const VTransferEvent& event);
    void EnsureStarted();

    // Given back only when the host had it: a host without the service sees no release.
    VHeldService<IVTransferEvents> events_{kTransferEventsServiceName, kTransferEventsServiceSelector,
                                           VGiveBack::WhenHeld};
    std::uint32_t interests_ = 0;
    std::uint32_t connection_ = 1;

    UTF16String server_;
    std::uint32_t port_ = 0;
    UTF16String words_;

    UTF16String localPath_;
    UTF16String remotePath_;
    bool started_ = false;
    std::uint64_t total_ = kTransferSizeUnknown;
    std::uint64_t sent_ = 0;
    std::chrono::steady_clock::time_point fileBegan_;
    std::chrono::steady_clock::time_point lastProgress_;
    bool progressSent_ = false;
};

}  // namespace Marigold
