// An addition of our own to the host contract: a named service through which a host that
// wants to see what a transfer does (a progress display, one line per file, the cause of a
// failure, a protocol trace) hears of each step. The module asks the services manager for
// it at the start of every connection and gives it back when the connection closes; a host
// that does not offer it sees exactly what it saw before, and the module then does none of
// the work of telling. The reports to the error manager stay as they are in either case.
//
// Only plain data crosses: numbers, and NUL-terminated UTF-16 texts that are valid for the
// duration of the call. Events arrive on the thread that runs the transfer (Execute or the
// Test button), one at a time, in the order the steps happen.
#pragma once

#include <cstdint>

#include "UTF16String.h"
#include "VHostTypes.h"

namespace Marigold {

inline constexpr const char kTransferEventsServiceName[] = "FTP Post Encode Transfer Events";
inline constexpr std::int32_t kTransferEventsServiceSelector = 0;

// What the host asks for beyond the events every host with the service receives.
inline constexpr std::uint32_t kTransferEventsWantTrace = 0x1;  // each protocol line

// The size of a file that could not be learnt (it could not be opened).
inline constexpr std::uint64_t kTransferSizeUnknown = ~std::uint64_t{0};

// A host passes over a kind it does not know: a later module may tell more steps.
enum VTransferEventKind : std::uint32_t {
    // server, port: the connection is about to be opened and the login made.
    kTransferConnectionOpening = 1,
    // server, port: connected and logged in.
    kTransferConnectionOpened = 2,
    // server, port, code, reply, text, limitSeconds: the connection or the login failed.
    kTransferConnectionFailed = 3,
    // localPath, remotePath, total: a file's first attempt has begun.
    kTransferFileStarted = 4,
    // localPath, remotePath, bytes, total: bytes of the file sent so far, at most a few
    // times a second, and once more when the last byte has gone.
    kTransferFileProgress = 5,
    // localPath, remotePath, attempt (from 1), code, reply, text, flag (1: another attempt
    // follows).
    kTransferAttemptFailed = 6,
    // localPath, remotePath, bytes, seconds (the file's attempts together), text: the check
    // it passed ("sha-256", "size"; null when none was made).
    kTransferFileDone = 7,
    // localPath, remotePath, attempt (the attempts made), code, reply, text: the file was
    // given up.
    kTransferFileFailed = 8,
    // localPath, flag (1: the local file is in the trash now, 0: it could not be moved).
    kTransferFileTrashed = 9,
    // server, port: the connection has been closed.
    kTransferConnectionClosed = 10,
    // text: a protocol line the module sent (a password's argument arrives as asterisks).
    kTransferProtocolSent = 11,
    // text: a protocol line the server sent.
    kTransferProtocolReceived = 12,
    // localPath, remotePath, bytes, total: the next attempt goes on from byte `bytes` of the
    // file, which the server holds already from the attempt before.
    kTransferFileResumed = 13,
    // reply: the server does not answer SIZE, so what it stores in this connection is not
    // checked against the local files' sizes.
    kTransferSizeUnchecked = 14,
    // localPath, remotePath, flag (1: it was there already): a directory of a folder is
    // ready on the server.
    kTransferDirectoryReady = 15,
    // localPath, flag (1: a symbolic link, 2: a special file such as a FIFO or a device): an
    // entry of a folder that is not sent.
    kTransferEntrySkipped = 16,
    // localPath, remotePath, bytes (what the server holds of the file now,
    // kTransferSizeUnknown when it was not asked), total, flag (a VFromStartReason): the
    // attempt before left a part of the file on the server, and the next attempt sends the
    // whole file again all the same, for the reason the flag gives.
    kTransferFileFromStart = 17,
    // localPath (the folder, null when none could be named), code (the system's error code,
    // 0 when there is none), flag (a VTestFolderProblem): the connection test found no place
    // for its small local file, and verified nothing.
    kTransferTestFolderUnusable = 18,
    // localPath, remotePath, attempt (the next attempt's number), seconds, code, reply: the
    // attempt before failed in a way that may pass by itself (the connection was refused,
    // lost or timed out, or the server said "not now"), and the next one waits this long.
    kTransferRetryWaiting = 19,
    // reply (0: the server lists no digest command): verify=digest, but the server offers no
    // digest of its files, so they are checked by their sizes. Once a connection.
    kTransferDigestUnavailable = 20,
    // localPath, remotePath, text (the temporary name), flag (1: the server would not rename
    // onto the file there, which was deleted first): publish=rename renamed the checked file.
    kTransferFilePublished = 21,
    // localPath, remotePath, text (the temporary name), flag (a kTransferTemporary... value):
    // what became of a failed file's temporary.
    kTransferTemporaryLeft = 22,
    // localPath, remotePath, bytes, text (the check that found it the same: "size",
    // "sha-256"): existing=skip-same found the file on the server already; it counts as
    // delivered, and no file-done event follows.
    kTransferFileAlreadyThere = 23,
    // localPath, remotePath, flag (1: a folder, none of whose entries was begun): after the
    // run's first failure this was never begun. One event each, once the files in flight are
    // over, in the order they would have gone.
    kTransferFileNotStarted = 24,
    // attempt (the connections the server took), total (the connections the run asked
    // for), code, reply, text (why the first it did not take was refused): the run goes on
    // over the connections the server took. Once a run.
    kTransferConnectionsRefused = 25,
};

// Why a file is sent again from its first byte although the attempt before left a part of
// it on the server (kTransferFileFromStart's flag). Only what this run sent is ever
// continued: a part the server may hold from before the run is never taken for its own.
enum VFromStartReason : std::uint32_t {
    // The file is small enough that sending it again costs less than asking the server,
    // before each such file, what it held.
    kFromStartSmallFile = 1,
    // What the server held before the first attempt could not be learnt.
    kFromStartBeforeUnknown = 2,
    // The server holds no more than it held before the first attempt: it may have kept the
    // old file.
    kFromStartNotMoreThanBefore = 3,
    // The server holds more than this run sent of the file.
    kFromStartMoreThanSent = 4,
    // The local file is shorter now than the part on the server.
    kFromStartLocalShorter = 5,
    // The server (or the platform's client) does not go on from a byte, or told nothing of
    // the part it holds.
    kFromStartCannotResume = 6,
};

// What kept the connection test from its local file (kTransferTestFolderUnusable's flag).
enum VTestFolderProblem : std::uint32_t {
    kTestFolderUnnamed = 1,     // no temporary folder could be named (or made under a shared one)
    kTestFolderNotPrivate = 2,  // the folder is there but is no folder of the user's own, closed to others
    kTestFolderNotMade = 3,     // the folder is missing and could not be made (code says why)
    kTestFileNotMade = 4,       // the file could not be made in the folder (code says why)
};

// The flag of kTransferTemporaryLeft.
enum VTransferTemporary : std::uint32_t {
    kTransferTemporaryRemoved = 0,
    // Left for the next run, which goes on from it: its digest will check the whole file.
    kTransferTemporaryKept = 1,
    kTransferTemporaryNotRemoved = 2,  // the server could not be reached to remove it
};

// One event. Fields that an event's kind does not name are zero or null. A later module may
// add fields at the end; size tells how many bytes of the record it filled.
struct VTransferEvent {
    std::uint32_t size;       // sizeof(VTransferEvent) as the module knows it
    std::uint32_t kind;       // a VTransferEventKind
    const VUnit* server;      // the server name of the settings
    std::uint32_t port;       // the port of the settings; 0 stands for the protocol's default
    const VUnit* localPath;   // the local path as the host added it
    const VUnit* remotePath;  // the path the file is stored under on the server
    // A protocol line without its line end; in the failure events, the server's words in the
    // reply that gave the cause (the text after the code of its last line, the password
    // masked, at most 512 bytes as UTF-8), null when no reply came or it had no words; for a
    // digest that differs (20002), the two digests in words. What other kinds say it is.
    const VUnit* text;
    std::uint64_t bytes;         // bytes of the file sent
    std::uint64_t total;         // the file's size, kTransferSizeUnknown when not known
    std::uint32_t attempt;       // see the kinds
    std::uint32_t code;          // the cause, in the numbering of the upload-failure message
    std::uint32_t reply;         // the server's last reply code in the failed step, 0 for none
    std::uint32_t flag;          // see the kinds
    double seconds;              // see the kinds
    std::uint32_t limitSeconds;  // the time limit of connecting and logging in
    // Which of the run's connections the event is of, from 1 (a run with connections=N has
    // N of them, the Test button one); 0 from a module that does not tell.
    std::uint32_t connection;
};

// The service the host offers under kTransferEventsServiceName. It is a table of
// operations, not a counted object: the host keeps it alive while it offers it.
class IVTransferEvents {
public:
    // A set of kTransferEventsWant... bits; asked once per connection.
    virtual std::uint32_t GetInterests() = 0;  // slot 0
    // One event; the result is not examined.
    virtual VResult OnTransferEvent(const VTransferEvent* event) = 0;  // slot 1

protected:
    ~IVTransferEvents() = default;
};

}  // namespace Marigold
