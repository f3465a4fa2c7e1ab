/*
 * Turns what happens on one connection into event structures and passes them to the host's
 * listener. Without a listener the event methods return at once. ConnectionOpening stores the
 * server and port that later connection events repeat, and FileBegins stores the paths that
 * FileEvent repeats, so each has to come before the events that rely on it. The text and path
 * pointers in an event refer to members, locals or the caller's strings, and are only meant to
 * hold while Send runs.
 */
#include "VTransferReporter.h"

#include "../host/StringUtils.h"

namespace Marigold {

namespace {
// Progress reaches the host at most this often, and once more for the last byte: a few
// redraws a second are what a person can read.
constexpr std::chrono::milliseconds kProgressInterval{250};

// A line of the server as UTF-16. One that is not UTF-8 shows its bytes one unit each
// rather than not at all.
UTF16String ServerText(const std::string& line) {
    UTF16String text;
    if (!StringUtils::VUTF8ToUTF16(line, text)) {
        // Drops whatever the failed conversion may have left in text.
        text.clear();
        // The step through unsigned char prevents sign extension where char is signed: byte 0xE9
        // becomes unit 0x00E9, not 0xFFE9.
        for (const char c : line) text += static_cast<VUnit>(static_cast<unsigned char>(c));
    }
    return text;
}
}  // namespace

VTransferReporter::VTransferReporter(IVServicesManager* services, std::uint32_t connection) : connection_(connection) {
    events_.Acquire(services);
    // Read once, so a listener that changes its interests later is still served by the first
    // answer.
    if (events_) interests_ = events_->GetInterests();
}

VTransferEvent VTransferReporter::Event(VTransferEventKind kind) const {
    // Zeroes the structure, so a field that a kind of event does not set reaches the host as 0 or
    // null.
    VTransferEvent event{};
    event.size = sizeof(VTransferEvent);
    event.kind = kind;
    event.connection = connection_;
    return event;
}

// The base of events about the current file. total is kTransferSizeUnknown until OnPutOpened or
// FileAlreadyThere has given a size.
VTransferEvent VTransferReporter::FileEvent(VTransferEventKind kind) const {
    VTransferEvent event = Event(kind);
    event.localPath = localPath_.c_str();
    event.remotePath = remotePath_.c_str();
    event.total = total_;
    return event;
}

// Does not test events_; callers have to do so first, and the same goes for EnsureStarted.
void VTransferReporter::Send(const VTransferEvent& event) { events_->OnTransferEvent(&event); }

// Gives null for an empty reply. Otherwise the result points into words_, which the next call
// overwrites, so an event can carry one such text.
const VUnit* VTransferReporter::Words(const std::string& replyText) {
    if (replyText.empty()) return nullptr;
    words_ = ServerText(replyText);
    return words_.c_str();
}

void VTransferReporter::ConnectionOpening(const UTF16String& server, std::uint32_t port) {
    if (!events_) return;
    server_ = server;
    port_ = port;
    VTransferEvent event = Event(kTransferConnectionOpening);
    event.server = server_.c_str();
    event.port = port_;
    Send(event);
}

void VTransferReporter::ConnectionOpened() {
    if (!events_) return;
    VTransferEvent event = Event(kTransferConnectionOpened);
    event.server = server_.c_str();
    event.port = port_;
    Send(event);
}

void VTransferReporter::ConnectionFailed(std::uint32_t code, std::uint32_t reply, const std::string& replyText,
                                         std::uint32_t limitSeconds) {
    if (!events_) return;
    VTransferEvent event = Event(kTransferConnectionFailed);
    event.server = server_.c_str();
    event.port = port_;
    event.code = code;
    event.reply = reply;
    event.text = Words(replyText);
    event.limitSeconds = limitSeconds;
    Send(event);
}

void VTransferReporter::ConnectionClosed() {
    if (!events_) return;
    VTransferEvent event = Event(kTransferConnectionClosed);
    event.server = server_.c_str();
    event.port = port_;
    Send(event);
}

// Sends nothing yet: the start is told once the size is known, or with the first other event that
// needs it.
void VTransferReporter::FileBegins(const UTF16String& localPath, const UTF16String& remotePath) {
    if (!events_) return;
    localPath_ = localPath;
    remotePath_ = remotePath;
    started_ = false;
    total_ = kTransferSizeUnknown;
    sent_ = 0;
    progressSent_ = false;
    // Set once per file and not per attempt, so the seconds told at the end include failed
    // attempts and the waits between them.
    fileBegan_ = std::chrono::steady_clock::now();
}

// A file that its client could not open has no size, and is started only now.
void VTransferReporter::EnsureStarted() {
    // Keeps the host to one start per FileBegins, however many attempts open the file.
    if (started_) return;
    started_ = true;
    Send(FileEvent(kTransferFileStarted));
}

void VTransferReporter::AttemptFailed(std::uint32_t attempt, std::uint32_t code, std::uint32_t reply,
                                      const std::string& replyText, bool retryFollows) {
    if (!events_) return;
    EnsureStarted();
    VTransferEvent event = FileEvent(kTransferAttemptFailed);
    event.attempt = attempt;
    event.code = code;
    event.reply = reply;
    event.text = Words(replyText);
    event.flag = retryFollows ? 1 : 0;
    Send(event);
}

void VTransferReporter::FileDone(const char* check) {
    if (!events_) return;
    EnsureStarted();
    // Held in a local because the event only points to it; it has to live until Send returns.
    const UTF16String text = StringUtils::VAsciiToUTF16(check != nullptr ? check : "");
    VTransferEvent event = FileEvent(kTransferFileDone);
    // The full size when it is known, since sent_ is just the last figure that progress brought.
    event.bytes = total_ != kTransferSizeUnknown ? total_ : sent_;
    event.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - fileBegan_).count();
    event.text = check != nullptr ? text.c_str() : nullptr;
    Send(event);
}

void VTransferReporter::FileFailed(std::uint32_t attempts, std::uint32_t code, std::uint32_t reply,
                                   const std::string& replyText) {
    if (!events_) return;
    EnsureStarted();
    VTransferEvent event = FileEvent(kTransferFileFailed);
    event.attempt = attempts;
    event.code = code;
    event.reply = reply;
    event.text = Words(replyText);
    // What the last opened attempt sent, as OnPutOpened sets the count back to 0.
    event.bytes = sent_;
    event.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - fileBegan_).count();
    Send(event);
}

// Concerns the server rather than a file, so it is built with Event and carries no paths and
// starts no file.
void VTransferReporter::DigestUnavailable(std::uint32_t reply) {
    if (!events_) return;
    VTransferEvent event = Event(kTransferDigestUnavailable);
    event.server = server_.c_str();
    event.port = port_;
    event.reply = reply;
    Send(event);
}

void VTransferReporter::FilePublished(const UTF16String& temporary, bool replaced) {
    if (!events_) return;
    VTransferEvent event = FileEvent(kTransferFilePublished);
    // The temporary name travels in text; remotePath stays the one given to FileBegins.
    event.text = temporary.c_str();
    event.flag = replaced ? 1 : 0;
    Send(event);
}

void VTransferReporter::TemporaryLeft(const UTF16String& temporary, VTransferTemporary what) {
    if (!events_) return;
    VTransferEvent event = FileEvent(kTransferTemporaryLeft);
    event.text = temporary.c_str();
    event.flag = what;
    Send(event);
}

void VTransferReporter::FileAlreadyThere(std::uint64_t size, const char* check) {
    if (!events_) return;
    // Set before EnsureStarted, so that a start sent from here already carries the size.
    total_ = size;
    EnsureStarted();
    const UTF16String text = StringUtils::VAsciiToUTF16(check);
    VTransferEvent event = FileEvent(kTransferFileAlreadyThere);
    event.bytes = size;
    event.text = text.c_str();
    Send(event);
}

void VTransferReporter::FileTrashed(const UTF16String& localPath, bool moved) {
    if (!events_) return;
    VTransferEvent event = Event(kTransferFileTrashed);
    // The caller's path, not localPath_: it may be a whole folder, or a path whose other files
    // went over other connections.
    event.localPath = localPath.c_str();
    event.flag = moved ? 1 : 0;
    Send(event);
}

void VTransferReporter::FileResumed(std::uint64_t offset) {
    if (!events_) return;
    EnsureStarted();
    VTransferEvent event = FileEvent(kTransferFileResumed);
    // For this kind, bytes is the offset at which sending goes on, not an amount sent by this
    // attempt.
    event.bytes = offset;
    Send(event);
}

void VTransferReporter::FileFromStart(VFromStartReason reason, std::uint64_t held) {
    if (!events_) return;
    EnsureStarted();
    VTransferEvent event = FileEvent(kTransferFileFromStart);
    event.bytes = held;
    event.flag = reason;
    Send(event);
}

void VTransferReporter::TestFolderUnusable(const UTF16String& folder, VTestFolderProblem problem, std::uint32_t code) {
    if (!events_) return;
    VTransferEvent event = Event(kTransferTestFolderUnusable);
    event.localPath = folder.empty() ? nullptr : folder.c_str();
    event.code = code;
    event.flag = problem;
    Send(event);
}

void VTransferReporter::SizeUnchecked(std::uint32_t reply) {
    if (!events_) return;
    VTransferEvent event = Event(kTransferSizeUnchecked);
    event.server = server_.c_str();
    event.port = port_;
    event.reply = reply;
    Send(event);
}

void VTransferReporter::RetryWaiting(std::uint32_t nextAttempt, std::uint32_t seconds, std::uint32_t code,
                                     std::uint32_t reply) {
    if (!events_) return;
    EnsureStarted();
    VTransferEvent event = FileEvent(kTransferRetryWaiting);
    event.attempt = nextAttempt;
    // Here seconds is the wait ahead, where the events that end a file use it for the time taken;
    // attempt is likewise the one to come.
    event.seconds = seconds;
    event.code = code;
    event.reply = reply;
    Send(event);
}

void VTransferReporter::DirectoryReady(const UTF16String& localPath, const UTF16String& remotePath, bool existed) {
    if (!events_) return;
    // Event with the arguments' own paths leaves the stored file state alone and sends no file
    // start.
    VTransferEvent event = Event(kTransferDirectoryReady);
    event.localPath = localPath.c_str();
    event.remotePath = remotePath.c_str();
    event.flag = existed ? 1 : 0;
    Send(event);
}

void VTransferReporter::EntrySkipped(const UTF16String& localPath, bool link) {
    if (!events_) return;
    VTransferEvent event = Event(kTransferEntrySkipped);
    event.localPath = localPath.c_str();
    // 1 stands for a link and 2 for another entry that is not sent, so 0 does not occur here.
    event.flag = link ? 1 : 2;
    Send(event);
}

void VTransferReporter::FileNotStarted(const UTF16String& localPath, const UTF16String& remotePath, bool folder) {
    if (!events_) return;
    // Built without EnsureStarted, so the host is not told of a start for something that never
    // began.
    VTransferEvent event = Event(kTransferFileNotStarted);
    event.localPath = localPath.c_str();
    event.remotePath = remotePath.c_str();
    event.flag = folder ? 1 : 0;
    Send(event);
}

void VTransferReporter::ConnectionsRefused(std::uint32_t took, std::uint32_t asked, std::uint32_t code,
                                           std::uint32_t reply, const std::string& replyText) {
    if (!events_) return;
    VTransferEvent event = Event(kTransferConnectionsRefused);
    event.server = server_.c_str();
    event.port = port_;
    // Two general fields are borrowed for the counts: with 4 connections asked for and 2 logged
    // in, attempt is 2 and total is 4.
    event.attempt = took;
    event.total = asked;
    event.code = code;
    event.reply = reply;
    event.text = Words(replyText);
    Send(event);
}

bool VTransferReporter::WantsProtocolLines() { return (interests_ & kTransferEventsWantTrace) != 0; }

void VTransferReporter::OnProtocolLine(bool sent, const std::string& line) {
    // Tested before the conversion, so a host that did not ask for protocol lines does not pay for
    // it on each line.
    if (!events_ || !WantsProtocolLines()) return;
    const UTF16String text = ServerText(line);
    VTransferEvent event = Event(sent ? kTransferProtocolSent : kTransferProtocolReceived);
    event.text = text.c_str();
    Send(event);
}

void VTransferReporter::OnPutOpened(std::uint64_t size) {
    if (!events_) return;
    // The size goes in before EnsureStarted, so the start event can carry it. Resetting
    // progressSent_ lets the first progress of a new attempt through without waiting for the
    // interval.
    total_ = size;
    sent_ = 0;
    progressSent_ = false;
    EnsureStarted();
}

void VTransferReporter::OnPutProgress(std::uint64_t sent) {
    if (!events_) return;
    // Stored before the interval is checked, so FileFailed reports the true count even when this
    // progress is not passed on.
    sent_ = sent;
    const auto now = std::chrono::steady_clock::now();
    const bool last = total_ != kTransferSizeUnknown && sent == total_;
    // After an event at 0 ms, one at 100 ms is dropped and one at 250 ms goes out. The last byte
    // passes at once, but with an unknown size no call counts as the last.
    if (!last && progressSent_ && now - lastProgress_ < kProgressInterval) return;
    lastProgress_ = now;
    progressSent_ = true;
    VTransferEvent event = FileEvent(kTransferFileProgress);
    event.bytes = sent;
    Send(event);
}

}  // namespace Marigold
