#include "CVFTP_Win.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "../host/StringUtils.h"
#include "../command/VTextKeys.h"
#include "VRemotePaths.h"
#include "../host/VHostTypes.h"

namespace Marigold {

namespace {

constexpr char kAgent[] = "FTP Post Encode Task";

constexpr char kTestFileName[] = "TUQFTPTestFile.text";
constexpr char kTestFileText[] = "This file is uploaded to test TUQ FTP functionality.";
constexpr std::size_t kTestFileSize = sizeof(kTestFileText) - 1;  // no terminator, no line end
static_assert(kTestFileSize == 52);

constexpr bool kPassive = true;
constexpr bool kBinary = true;

bool ListsRestartStream(const std::vector<std::string>& features) {
    for (std::string feature : features) {
        std::transform(feature.begin(), feature.end(), feature.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
        if (feature.rfind("REST STREAM", 0) == 0) return true;
    }
    return false;
}

// 500, 502, 550 and the like: the server cannot answer this command, now or later.
bool IsPermanentRefusal(std::uint32_t reply) { return reply >= 500 && reply <= 599; }

// A 213 whose text is no size: the server answered SIZE, and what it said tells nothing.
constexpr std::uint32_t kSizeReply = 213;

// The reply that says there is no such file, to SIZE before the first attempt.
constexpr std::uint32_t kNoSuchFile = 550;

// A failure that tells of a reply the client could not place (one that answered another
// command, a check that got no answer) rather than of what went wrong with the file.
bool IsUnplacedReply(std::uint32_t code) { return code == VFtpError::kInvalidServerResponse; }

// Where publish=rename stores a file until it has been checked: in the same directory, its
// name with a dot before it and ".part" after it ("incoming/.a.mp4.part"). Consumers'
// usual filters pass over both: names that begin with a dot are hidden, and ".part" is
// what a file still being written is called. One name per file, the same in every run, so
// that a run can find what an earlier one left.
UTF16String TemporaryName(const UTF16String& remote) {
    std::size_t slash = remote.length();
    while (slash > 0 && remote[slash - 1] != u'/') --slash;
    UTF16String temporary = remote.substr(0, slash);
    temporary += u'.';
    temporary += remote.substr(slash);
    temporary += StringUtils::VAsciiToUTF16(".part");
    return temporary;
}

// What a step reports to: the session's reporter, or, in a session made without Connect,
// quiet, made here with no service to tell.
VTransferReporter& ReporterOf(VFTPSession& session, std::optional<VTransferReporter>& quiet) {
    if (session.reporter) return *session.reporter;
    return quiet.emplace(nullptr);
}

}  // namespace

CVFTP_Win::CVFTP_Win(IVServicesManager* services, VResult& status, IVFtpClient& client, IVTempFiles& files,
                     IVLocalFiles& localFiles)
    : CVFTP(services, status), client_(client), tempFiles_(files), localFiles_(localFiles) {}

CVFTP_Win::~CVFTP_Win() = default;

void CVFTP_Win::Destroy() { delete this; }

std::int32_t CVFTP_Win::Retries() {
    std::int32_t retries = 0;
    if (settings_) settings_->GetRetries(&retries);
    return retries;
}

std::unique_ptr<VFTPSession> CVFTP_Win::Connect() {
    VLockGuard transfer(transferLock_);
    if (!settings_) return nullptr;
    VConnectFailure failure;
    return OpenSession(1, failure);
}

std::unique_ptr<VFTPSession> CVFTP_Win::OpenSession(std::uint32_t connection, VConnectFailure& failure) {
    const bool primary = connection == 1;
    auto session = std::make_unique<VFTPSession>();
    session->delivery = settings_->Delivery();
    session->reporter = std::make_unique<VTransferReporter>(services_.Get(), connection);
    VTransferReporter& events = *session->reporter;
    std::int32_t port = 0;
    settings_->GetPort(&port);
    const UTF16String server = settings_->Server();
    const auto port16 = static_cast<std::uint16_t>(port & 0xFFFF);
    events.ConnectionOpening(server, port16);

    session->internet = VFtpHandle(client_, client_.Open(StringUtils::VAsciiToUTF16(kAgent)));
    if (session->internet) {
        if (IVFtpObserver* observer = events.Observer()) client_.SetObserver(session->internet.Get(), observer);
        client_.SetCancel(session->internet.Get(), cancel_.Flag());
        session->connection = VFtpHandle(client_, client_.Connect(session->internet.Get(), server, port16,
                                                                  settings_->User(), settings_->Password(), kPassive));
    }
    if (session->internet && session->connection) {
        if (primary) state_ = kCommandStateConnected;
        events.ConnectionOpened();
        return session;
    }

    failure.code = client_.LastError();
    failure.reply = client_.LastReply();
    failure.replyText = client_.LastReplyText();
    session->connection.Reset();
    session->internet.Reset();
    if (!primary) return nullptr;
    events.ConnectionFailed(failure.code, failure.reply, failure.replyText,
                            static_cast<std::uint32_t>(VGetFtpTimeouts().connect.count()));
    session.reset();
    ReportToUser(services_.Get(), V_E_FTP, LookUp(message_keys::kConnectionFailure).c_str());
    return nullptr;
}

VResult CVFTP_Win::Upload(VFTPSession* session, const VUnit* localPath, bool deleteRemoteAfter) {
    VLockGuard transfer(transferLock_);
    if (session == nullptr) return V_E_POINTER;
    std::optional<VTransferReporter> quiet;
    VTransferReporter& events = ReporterOf(*session, quiet);

    const UTF16String local(localPath);
    const UTF16String remote = VRemotePath(settings_ ? settings_->RemoteDirectory() : UTF16String(), VFileName(local));
    if (!session->connection)
        return FailBeforeSending(events, local, remote, client_.LastError(), client_.LastReply(),
                                 client_.LastReplyText());

    // The Test button's file is always sent: a file of its name left on the server proves
    // nothing of the settings.
    const VResult result = StoreWithAttempts(session, events, local, remote, !deleteRemoteAfter);
    if (result == V_OK && deleteRemoteAfter) client_.RemoveFile(session->connection.Get(), remote);
    return result;
}

// A directory that is there already is fine. A refusal or a lost connection counts as a
// failed attempt, as for a store.
VResult CVFTP_Win::MakeRemoteDirectory(VFTPSession* session, VTransferReporter& events, const UTF16String& local,
                                       const UTF16String& remote) {
    std::int32_t failed = 0;
    std::uint32_t waits = 0;
    bool existed = false;
    while (!client_.MakeDirectory(session->connection.Get(), remote, existed)) {
        std::uint32_t code = client_.LastError();
        std::uint32_t reply = client_.LastReply();
        std::string replyText = client_.LastReplyText();
        if (failed == 0) events.FileBegins(local, remote);
        ++failed;
        const bool another = failed <= Retries() && !cancel_.Cancelled();
        events.AttemptFailed(static_cast<std::uint32_t>(failed), code, reply, replyText, another);
        if (!another ||
            !WaitBeforeAttempt(session, events, static_cast<std::uint32_t>(failed) + 1, code, reply, waits)) {
            if (cancel_.Cancelled()) {
                code = VFtpError::kOperationCancelled;
                reply = 0;
                replyText.clear();
            }
            events.FileFailed(static_cast<std::uint32_t>(failed), code, reply, replyText);
            return ReportUploadFailure(code);
        }
    }
    events.DirectoryReady(local, remote, existed);
    return V_OK;
}

// Retries r give at most r + 1 attempts; the retries value is read anew at each
// comparison, and a negative value gives one attempt. After a failure that may pass by
// itself the next attempt waits as retry-wait says; after any other it follows at once.
// What the server held before the first attempt is learnt first, where a later attempt
// could go on from a part. The failure reported is the last attempt's, unless it only told
// of a reply the client could not place (after the dialogue went out of step): then the
// last real cause before it.
VResult CVFTP_Win::StoreWithAttempts(VFTPSession* session, VTransferReporter& events, const UTF16String& local,
                                     const UTF16String& remote, bool maySkip) {
    if (cancel_.Cancelled()) return FailBeforeSending(events, local, remote, VFtpError::kOperationCancelled, 0);
    events.FileBegins(local, remote);
    const VDelivery& delivery = session->delivery;
    const VDigestChoice digest = DigestOf(session, events);
    if (maySkip && delivery.Existing() == VExisting::SkipSame && AlreadyThere(session, events, local, remote, digest))
        return V_OK;

    // publish=rename: stored and checked under the temporary name, then renamed. What an
    // earlier run left there is gone on from only when a digest will check the whole file;
    // otherwise the first attempt replaces it, and whatever the temporary holds after that
    // is this run's.
    const bool rename = delivery.Publish() == VPublish::Rename;
    const UTF16String stored = rename ? TemporaryName(remote) : remote;
    VRemoteBefore before;
    VAttempt attempt;
    if (rename) {
        before.known = true;
        const std::optional<std::uint64_t> localSize = localFiles_.SizeOf(local);
        if (digest && localSize) attempt.resumeFrom = LeftoverOf(session, stored, *localSize);
    } else {
        before = RemoteBefore(session, local, stored);
    }
    VAttempt cause;
    std::int32_t failed = 0;
    std::uint32_t waits = 0;
    for (;;) {
        attempt = StoreOnce(session, events, local, stored, attempt, before);
        if (attempt.done && rename) attempt = Publish(session, events, stored, remote, std::move(attempt));
        if (attempt.done) {
            events.FileDone(attempt.check);
            return V_OK;
        }
        ++failed;
        if (failed == 1 || !IsUnplacedReply(attempt.code) || IsUnplacedReply(cause.code)) cause = attempt;
        const bool another = failed <= Retries() && !cancel_.Cancelled();
        events.AttemptFailed(static_cast<std::uint32_t>(failed), attempt.code, attempt.reply, attempt.replyText,
                             another);
        // A temporary that the next attempt will not go on from is removed now, while the
        // connection is there; after a lost connection the next attempt replaces it.
        if (another && rename && !attempt.resumable && !VFtpError::IsTransient(attempt.code, attempt.reply))
            client_.RemoveFile(session->connection.Get(), stored);
        if (!another || !WaitBeforeAttempt(session, events, static_cast<std::uint32_t>(failed) + 1, attempt.code,
                                           attempt.reply, waits)) {
            const bool cancelled = cancel_.Cancelled();
            if (cancelled) {
                cause.code = VFtpError::kOperationCancelled;
                cause.reply = 0;
                cause.replyText.clear();
            }
            // A part that a digest will check may wait for the next run; anything else,
            // and whatever a cancel left, goes.
            if (rename) LeaveTemporary(session, events, stored, !cancelled && attempt.resumable && digest);
            events.FileFailed(static_cast<std::uint32_t>(failed), cause.code, cause.reply, cause.replyText);
            return ReportUploadFailure(cause.code);
        }
    }
}

bool CVFTP_Win::WaitBeforeAttempt(VFTPSession* session, VTransferReporter& events, std::uint32_t nextAttempt,
                                  std::uint32_t code, std::uint32_t reply, std::uint32_t& waits) {
    const std::int32_t first = session->delivery.RetryWaitSeconds();
    if (first <= 0 || !VFtpError::IsTransient(code, reply)) return !cancel_.Cancelled();
    std::int32_t seconds = first;
    for (std::uint32_t i = 0; i < waits && seconds < kLongestRetryWaitSeconds; ++i) seconds *= 2;
    if (seconds > kLongestRetryWaitSeconds) seconds = kLongestRetryWaitSeconds;
    ++waits;
    events.RetryWaiting(nextAttempt, static_cast<std::uint32_t>(seconds), code, reply);
    return cancel_.Wait(VGetFtpTimeouts().retryWaitUnit * seconds);
}

// Asked only where an attempt could ever go on from a part: a client and a server that
// restart stores, a server that tells sizes, a file large enough (kResumeFromBytes). What
// the server says is what decides later whether a part it holds is this run's.
CVFTP_Win::VRemoteBefore CVFTP_Win::RemoteBefore(VFTPSession* session, const UTF16String& local,
                                                 const UTF16String& remote) {
    VRemoteBefore before;
    if (!client_.RestartsStores() || session->restart == VServerCan::No || session->reportSize == VServerCan::No)
        return before;
    const std::optional<std::uint64_t> size = localFiles_.SizeOf(local);
    if (!size || *size < kResumeFromBytes) {
        before.whyUnknown = kFromStartSmallFile;
        return before;
    }
    std::uint64_t remoteSize = 0;
    std::uint32_t reply = 0;
    if (client_.RemoteSize(session->connection.Get(), remote, remoteSize, reply)) {
        before.known = true;
        before.size = remoteSize;
    } else if (reply == kNoSuchFile) {
        before.known = true;
    } else {
        before.whyUnknown = kFromStartBeforeUnknown;
    }
    return before;
}

// One attempt: after an attempt that left a part of this file on the server, it goes on
// from the end of that part where that part is this run's and the server allows it; then
// the stored size is checked.
CVFTP_Win::VAttempt CVFTP_Win::StoreOnce(VFTPSession* session, VTransferReporter& events, const UTF16String& local,
                                         const UTF16String& remote, const VAttempt& previous,
                                         const VRemoteBefore& before) {
    const VFtpHandleId connection = session->connection.Get();
    VFtpStore store;
    if (previous.resumeFrom) {
        store.offset = *previous.resumeFrom;
        events.FileResumed(store.offset);
    } else if (previous.resumable) {
        store.offset = ResumeOffset(session, events, local, remote, previous, before);
        if (store.offset != 0) events.FileResumed(store.offset);
    }
    // verify=off stores and checks nothing more (two commands a file); a digest, where
    // the server offers one, is computed while the file is read for sending and asked of
    // the server after it; otherwise the size is asked on the store's own exchange. Asked
    // after ResumeOffset, which may have learnt that the server cannot answer SIZE.
    const VVerify verify = session->delivery.Verify();
    const VDigestChoice digest = DigestOf(session, events);
    const bool check = verify != VVerify::Off && !digest && session->reportSize != VServerCan::No;
    store.askSize = check;
    store.digest = digest.algorithm;
    bool stored = client_.StoreFile(connection, local, remote, kBinary, store);
    if (!stored && (store.restartRefused || store.localShorter)) {
        // Refused before anything was sent: the same attempt sends the whole file.
        if (store.restartRefused) session->restart = VServerCan::No;
        if (store.localShorter) events.FileFromStart(kFromStartLocalShorter, store.offset);
        store = VFtpStore();
        store.askSize = check;
        store.digest = digest.algorithm;
        stored = client_.StoreFile(connection, local, remote, kBinary, store);
    }
    if (!stored) {
        VAttempt failed;
        failed.code = client_.LastError();
        failed.reply = client_.LastReply();
        failed.replyText = client_.LastReplyText();
        failed.resumable = store.interrupted;
        failed.localSize = store.localSize;
        if (store.sent) failed.sentUpTo = store.offset + *store.sent;
        return failed;
    }
    if (verify == VVerify::Off || !store.localSize) {
        VAttempt done;  // a client that cannot tell the local size cannot have it checked
        done.done = true;
        done.localSize = store.localSize;
        return done;
    }
    if (digest && !store.localDigest.empty()) return VerifyDigest(session, events, remote, *store.localSize, store);
    return Verify(session, events, remote, *store.localSize, store);
}

// Where the next attempt starts: the end of the part the server holds, when that part
// can only be this run's (the server holds more than before the first attempt and no more
// than this run sent), lies within the local file and the server restarts transfers; 0
// otherwise, and the host hears why. The feature list is asked for once a run; a server
// whose list has no REST STREAM is not asked to restart, one without a list is tried.
std::uint64_t CVFTP_Win::ResumeOffset(VFTPSession* session, VTransferReporter& events, const UTF16String& local,
                                      const UTF16String& remote, const VAttempt& previous,
                                      const VRemoteBefore& before) {
    if (!before.known) {
        events.FileFromStart(before.whyUnknown, kTransferSizeUnknown);
        return 0;
    }
    const VFtpHandleId connection = session->connection.Get();
    if (session->restart == VServerCan::Unknown) {
        if (const std::vector<std::string>* features = Features(session))
            session->restart = ListsRestartStream(*features) ? VServerCan::Yes : VServerCan::No;
    }
    if (session->restart == VServerCan::No || session->reportSize == VServerCan::No || !previous.localSize ||
        !previous.sentUpTo) {
        events.FileFromStart(kFromStartCannotResume, kTransferSizeUnknown);
        return 0;
    }

    std::uint64_t held = 0;
    std::uint32_t reply = 0;
    if (!client_.RemoteSize(connection, remote, held, reply)) {
        if (IsPermanentRefusal(reply)) session->reportSize = VServerCan::No;
        events.FileFromStart(kFromStartCannotResume, kTransferSizeUnknown);
        return 0;
    }
    session->reportSize = VServerCan::Yes;
    const std::uint64_t localSize = localFiles_.SizeOf(local).value_or(*previous.localSize);
    VFromStartReason reason = kFromStartCannotResume;
    if (held <= before.size) {
        reason = kFromStartNotMoreThanBefore;
    } else if (held > *previous.sentUpTo) {
        reason = kFromStartMoreThanSent;
    } else if (held > localSize) {
        reason = kFromStartLocalShorter;
    } else {
        return held;
    }
    events.FileFromStart(reason, held);
    return 0;
}

// The store is done when the server keeps as many bytes as the local file had. A server
// that does not answer SIZE is taken at its word, and not asked again in this run; one
// whose answer tells no size fails the file's check.
CVFTP_Win::VAttempt CVFTP_Win::Verify(VFTPSession* session, VTransferReporter& events, const UTF16String& remote,
                                      std::uint64_t localSize, const VFtpStore& store) {
    VAttempt attempt;
    attempt.localSize = localSize;
    attempt.sentUpTo = store.offset + store.sent.value_or(localSize - std::min(store.offset, localSize));
    if (session->reportSize == VServerCan::No) {
        attempt.done = true;
        return attempt;
    }
    // The client asked along with the store where it can; otherwise one request more.
    std::uint64_t remoteSize = 0;
    std::uint32_t reply = 0;
    std::string replyText;
    bool answered = false;
    if (store.sizeAsked) {
        answered = store.remoteSize.has_value();
        remoteSize = store.remoteSize.value_or(0);
        reply = store.sizeReply;
        replyText = store.sizeReplyText;
    } else {
        answered = client_.RemoteSize(session->connection.Get(), remote, remoteSize, reply);
        if (!answered) replyText = client_.LastReplyText();
    }
    if (answered) {
        session->reportSize = VServerCan::Yes;
        if (remoteSize == localSize) {
            attempt.done = true;
            attempt.check = "size";
            return attempt;
        }
        attempt.code = VFtpError::kSizeMismatch;
        // Less than the file: what arrived is its beginning, and the rest can follow.
        attempt.resumable = remoteSize >= 1 && remoteSize < localSize;
        return attempt;
    }
    if (reply == kSizeReply) {
        // The server answered with something that is no size: nothing is known of what it
        // keeps, so the check fails, and the words go with it.
        session->reportSize = VServerCan::Yes;
        attempt.code = VFtpError::kSizeMismatch;
        attempt.reply = reply;
        attempt.replyText = replyText;
        return attempt;
    }
    if (IsPermanentRefusal(reply)) {
        session->reportSize = VServerCan::No;
        events.SizeUnchecked(reply);
        attempt.done = true;
        return attempt;
    }
    // The whole file went out but the check got no answer, or one that answered another
    // command: the next attempt finds out how much of it arrived.
    if (store.sizeAsked) {
        attempt.code = VFtpError::IsServerReply(reply) ? reply : VFtpError::kInvalidServerResponse;
        attempt.reply = reply;
        attempt.replyText = replyText;
    } else {
        attempt.code = client_.LastError();
        attempt.reply = client_.LastReply();
        attempt.replyText = replyText;
    }
    attempt.resumable = true;
    return attempt;
}

// The file is done when the server's digest is the one computed while it was read. A server
// that will not digest it (a 5xx reply: it offers the command but not for this file, such as
// one over its size limit) has its size checked instead, for the rest of the run.
CVFTP_Win::VAttempt CVFTP_Win::VerifyDigest(VFTPSession* session, VTransferReporter& events, const UTF16String& remote,
                                            std::uint64_t localSize, const VFtpStore& store) {
    const VDigestChoice digest = DigestOf(session, events);
    std::string remoteDigest;
    std::uint32_t reply = 0;
    VAttempt attempt;
    attempt.localSize = localSize;
    attempt.sentUpTo = store.offset + store.sent.value_or(localSize - std::min(store.offset, localSize));
    if (client_.RemoteDigest(session->connection.Get(), remote, digest.command, digest.algorithm, remoteDigest,
                             reply)) {
        if (remoteDigest == store.localDigest) {
            attempt.done = true;
            attempt.check = VDigestName(digest.algorithm);
            return attempt;
        }
        // The server holds other bytes than were sent: nothing of them can be gone on from.
        attempt.code = VFtpError::kDigestMismatch;
        attempt.replyText = std::string(VDigestName(digest.algorithm)) + " here " + store.localDigest +
                            ", on the server " + remoteDigest;
        return attempt;
    }
    if (IsPermanentRefusal(reply)) {
        DigestUnavailable(session, events, reply);
        return Verify(session, events, remote, localSize, store);
    }
    // No answer: the next attempt finds out how much of the file arrived.
    attempt.code = reply != 0 ? reply : client_.LastError();
    attempt.reply = reply != 0 ? reply : client_.LastReply();
    attempt.replyText = client_.LastReplyText();
    attempt.resumable = true;
    return attempt;
}

const std::vector<std::string>* CVFTP_Win::Features(VFTPSession* session) {
    if (!session->featuresAsked) {
        session->featuresAsked = true;
        std::vector<std::string> features;
        if (client_.Features(session->connection.Get(), features)) session->features = std::move(features);
    }
    return session->features ? &*session->features : nullptr;
}

VDigestChoice CVFTP_Win::DigestOf(VFTPSession* session, VTransferReporter& events) {
    if (session->delivery.Verify() != VVerify::Digest) return {};
    if (!session->digest) {
        const std::vector<std::string>* features = Features(session);
        VDigestChoice choice = features != nullptr ? VChooseDigest(*features) : VDigestChoice();
        // A digest this platform cannot compute is none to check by.
        if (choice && !VMakeDigest(choice.algorithm)) choice = VDigestChoice();
        session->digest = choice;
        if (!choice) DigestUnavailable(session, events, 0);
    }
    return *session->digest;
}

// Said once a run: the files are checked by their sizes instead.
void CVFTP_Win::DigestUnavailable(VFTPSession* session, VTransferReporter& events, std::uint32_t reply) {
    session->digest = VDigestChoice();
    if (session->digestUnavailableTold) return;
    session->digestUnavailableTold = true;
    events.DigestUnavailable(reply);
}

bool CVFTP_Win::AlreadyThere(VFTPSession* session, VTransferReporter& events, const UTF16String& local,
                             const UTF16String& remote, const VDigestChoice& digest) {
    std::uint64_t remoteSize = 0;
    std::uint32_t reply = 0;
    const std::optional<std::uint64_t> size = localFiles_.SizeOf(local);
    if (session->reportSize == VServerCan::No || !size) return false;
    const std::uint64_t localSize = *size;
    if (!client_.RemoteSize(session->connection.Get(), remote, remoteSize, reply)) {
        // 550 is a file that is not there; another refusal is a server that cannot tell.
        if (IsPermanentRefusal(reply) && reply != 550) session->reportSize = VServerCan::No;
        return false;
    }
    session->reportSize = VServerCan::Yes;
    if (remoteSize != localSize) return false;
    const char* check = "size";
    if (digest) {
        std::string localDigest;
        std::string remoteDigest;
        if (!localFiles_.FileDigest(local, digest.algorithm, localDigest) ||
            !client_.RemoteDigest(session->connection.Get(), remote, digest.command, digest.algorithm, remoteDigest,
                                  reply) ||
            localDigest != remoteDigest)
            return false;
        check = VDigestName(digest.algorithm);
    }
    events.FileAlreadyThere(localSize, check);
    return true;
}

CVFTP_Win::VAttempt CVFTP_Win::Publish(VFTPSession* session, VTransferReporter& events, const UTF16String& temporary,
                                       const UTF16String& remote, VAttempt stored) {
    const VFtpHandleId connection = session->connection.Get();
    if (client_.RenameFile(connection, temporary, remote)) {
        events.FilePublished(temporary, false);
        return stored;
    }
    VAttempt failed;
    failed.code = client_.LastError();
    failed.reply = client_.LastReply();
    failed.replyText = client_.LastReplyText();
    // Some servers refuse to rename onto a file that exists (550, 553): it goes first. Only
    // then is there a moment without the file under its name, and never one with a part.
    if (IsPermanentRefusal(failed.reply)) {
        client_.RemoveFile(connection, remote);
        if (client_.RenameFile(connection, temporary, remote)) {
            events.FilePublished(temporary, true);
            return stored;
        }
        failed.code = client_.LastError();
        failed.reply = client_.LastReply();
        failed.replyText = client_.LastReplyText();
    }
    failed.localSize = stored.localSize;
    return failed;
}

std::optional<std::uint64_t> CVFTP_Win::LeftoverOf(VFTPSession* session, const UTF16String& temporary,
                                                   std::uint64_t localSize) {
    if (session->restart == VServerCan::Unknown) {
        if (const std::vector<std::string>* features = Features(session))
            session->restart = ListsRestartStream(*features) ? VServerCan::Yes : VServerCan::No;
    }
    if (session->restart == VServerCan::No || session->reportSize == VServerCan::No) return std::nullopt;
    std::uint64_t size = 0;
    std::uint32_t reply = 0;
    if (!client_.RemoteSize(session->connection.Get(), temporary, size, reply)) {
        // 550 is a temporary that is not there; another refusal a server that cannot tell.
        if (IsPermanentRefusal(reply) && reply != 550) session->reportSize = VServerCan::No;
        return std::nullopt;
    }
    session->reportSize = VServerCan::Yes;
    if (size >= 1 && size <= localSize) return size;
    return std::nullopt;
}

void CVFTP_Win::LeaveTemporary(VFTPSession* session, VTransferReporter& events, const UTF16String& temporary,
                               bool keep) {
    if (keep) {
        events.TemporaryLeft(temporary, kTransferTemporaryKept);
        return;
    }
    // After a cancel the clean-up itself must not be cancelled.
    const VFtpHandleId connection = session->connection.Get();
    client_.SetCancel(connection, nullptr);
    // 550: there was nothing of it to remove (its store never began).
    const bool removed = client_.RemoveFile(connection, temporary) || client_.LastReply() == 550;
    client_.SetCancel(connection, cancel_.Flag());
    events.TemporaryLeft(temporary, removed ? kTransferTemporaryRemoved : kTransferTemporaryNotRemoved);
}

namespace {

// The session of one run, disconnected when it goes: at the end of the run, or on the way
// out of a step that raised, whose failure the run's one guard then turns into its result.
class VSessionInUse {
public:
    VSessionInUse(CVFTP_Win& command, std::unique_ptr<VFTPSession> session)
        : command_(command), session_(std::move(session)) {}
    ~VSessionInUse() { Close(); }
    VSessionInUse(const VSessionInUse&) = delete;
    VSessionInUse& operator=(const VSessionInUse&) = delete;

    VFTPSession* Get() const { return session_.get(); }
    explicit operator bool() const { return session_ != nullptr; }
    void Close() {
        if (session_) command_.Disconnect(std::move(session_));
    }

private:
    CVFTP_Win& command_;
    std::unique_ptr<VFTPSession> session_;
};

}  // namespace

// Calls only what reports by its result (the client's Close, the host's event and service),
// so that it can also run on the way out of a step that raised.
VResult CVFTP_Win::Disconnect(std::unique_ptr<VFTPSession> session) {
    VLockGuard transfer(transferLock_);
    if (!session) return V_E_POINTER;
    CloseSession(std::move(session), true);
    return V_OK;
}

void CVFTP_Win::CloseSession(std::unique_ptr<VFTPSession> session, bool primary) {
    session->connection.Reset();
    session->internet.Reset();
    if (session->reporter) session->reporter->ConnectionClosed();
    session.reset();
    if (primary) state_ = kCommandStateDisconnected;
}

VResult CVFTP_Win::Execute() {
    VLockGuard transfer(transferLock_);
    return VGuarded([&] {
        if (!settings_) return V_E_FTP;
        VSessionInUse session(*this, Connect());
        if (!session) return V_E_FTP;  // the connection failure has been reported
        const VResult result = UploadFileList(session.Get());
        session.Close();
        return result;
    });
}

bool CVFTP_Win::TestConnection() {
    VLockGuard transfer(transferLock_);
    const VResult outcome = VGuarded([&] {
        VSessionInUse session(*this, Connect());
        if (!session) return V_E_FTP;  // the connection failure has been reported
        const VResult uploaded = UploadTestFile(session.Get());
        session.Close();
        if (uploaded == V_OK) ReportToUser(services_.Get(), V_OK, LookUp(message_keys::kVerifySuccess).c_str());
        return uploaded;
    });
    return outcome == V_OK;
}

namespace {

// The directory that the temporary-files layer gave, handed back to it when the test is
// done with it, on every way out.
class VDirectoryInUse {
public:
    VDirectoryInUse(IVTempFiles& files, const UTF16String& path) : files_(files), path_(path) {}
    ~VDirectoryInUse() { files_.ReleaseDirectory(path_); }
    VDirectoryInUse(const VDirectoryInUse&) = delete;
    VDirectoryInUse& operator=(const VDirectoryInUse&) = delete;

private:
    IVTempFiles& files_;
    UTF16String path_;
};

}  // namespace

// Writes the test file into the temporary directory, uploads it with remote delete, and
// deletes it locally.
VResult CVFTP_Win::UploadTestFile(VFTPSession* session) {
    UTF16String directory;
    if (!tempFiles_.TemporaryDirectory(directory))
        return TestFolderUnusable(session, directory, kTestFolderUnnamed, tempFiles_.LastError());
    const VDirectoryInUse inUse(tempFiles_, directory);
    switch (tempFiles_.Inspect(directory)) {
    case VDirectoryState::Missing:
        if (!tempFiles_.MakeDirectory(directory))
            return TestFolderUnusable(session, directory, kTestFolderNotMade, tempFiles_.LastError());
        break;
    case VDirectoryState::Refused:
        return TestFolderUnusable(session, directory, kTestFolderNotPrivate, 0);
    case VDirectoryState::Usable:
        break;
    }

    UTF16String path = directory;
    if (path.empty() || !VIsLocalPathSeparator(path[path.length() - 1])) path += kPlatformPathSeparator;
    path += StringUtils::VAsciiToUTF16(kTestFileName);

    {
        // Without the file there is nothing to upload, and the test has verified nothing.
        const VTempFile file(tempFiles_, tempFiles_.MakeFile(path));
        if (!file) return TestFolderUnusable(session, directory, kTestFileNotMade, tempFiles_.LastError());
        tempFiles_.Write(file.Get(), kTestFileText, kTestFileSize);
    }

    const VResult outcome = Upload(session, path.c_str(), true);
    tempFiles_.RemoveFile(path);
    return outcome;
}

VResult CVFTP_Win::TestFolderUnusable(VFTPSession* session, const UTF16String& folder, VTestFolderProblem problem,
                                      std::uint32_t code) {
    if (session->reporter) session->reporter->TestFolderUnusable(folder, problem, code);
    return ReportVerifyFailure();
}

// A file (or folder) that failed before anything of it was sent: no attempt was made.
VResult CVFTP_Win::FailBeforeSending(VTransferReporter& events, const UTF16String& local, const UTF16String& remote,
                                     std::uint32_t code, std::uint32_t reply, const std::string& replyText) {
    events.FileBegins(local, remote);
    events.FileFailed(0, code, reply, replyText);
    return ReportUploadFailure(code);
}

// "<upload failure>(<errorcode>:<code>)." with the code as an unsigned decimal number.
VResult CVFTP_Win::ReportUploadFailure(std::uint32_t code) {
    if (!FirstFailureOfRun()) return V_E_FTP;
    UTF16String message = LookUp(message_keys::kUploadFailure);
    oUTF16StringStream number;
    number << code;
    message += StringUtils::VAsciiToUTF16("(");
    message += LookUp(message_keys::kErrorcode);
    message += StringUtils::VAsciiToUTF16(":");
    message += number.str();
    message += StringUtils::VAsciiToUTF16(").");
    return ReportToUser(services_.Get(), V_E_FTP, message.c_str());
}

// Reported as information (code 0), as the verify texts are; the outcome is a failure.
VResult CVFTP_Win::ReportVerifyFailure() {
    ReportToUser(services_.Get(), V_OK, LookUp(message_keys::kVerifyFailure).c_str());
    return V_E_FTP;
}

}  // namespace Marigold
