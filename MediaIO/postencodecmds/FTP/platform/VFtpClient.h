// The FTP client that the transfer drives, in the roles of the system's internet client:
// open a client handle, connect and log in, store a file, delete a file, close a handle,
// and the calling thread's last error. Generic code only: platform/posix/ implements it
// over libcurl (VCurlTransport drives libcurl, VFtpClient.cpp speaks FTP on top of it),
// platform/windows/ over WinINet, and a test can put a client of its own in its place.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../host/UTF16String.h"
#include "VDigest.h"
#include "VFtpErrorCodes.h"
#include "VRateLimit.h"
#include "../host/VOwnedHandle.h"

namespace Marigold {

// How long the client waits before it gives up. A failure of any of these counts as one
// failed attempt. The defaults are the README's ("Timeouts"); tests shorten them through
// VSetFtpTimeouts so that a silent server costs them seconds, not minutes.
struct VFtpTimeouts {
    // TCP connect, the server's greeting and the login, together.
    std::chrono::seconds connect{30};
    // Each reply of the server once logged in. A failed login takes a few seconds on
    // common servers, so this stays well above 10 s.
    std::chrono::seconds reply{60};
    // A data transfer slower than stallBytesPerSecond for this long fails.
    std::chrono::seconds stall{60};
    long stallBytesPerSecond = 1;
    // An idle connection older than this is not reused; kept below the usual server idle
    // time (300 s) so that a connection the server has quietly closed is never tried.
    std::chrono::seconds reuseIdle{60};
    // How long one second of the delivery setting retry-wait lasts between two attempts.
    // Tests that make transient failures on purpose shorten it, so that the waits the
    // setting's default asks for cost them milliseconds.
    std::chrono::milliseconds retryWaitUnit{1000};
};

// The timeouts that connections opened from now on use.
VFtpTimeouts VGetFtpTimeouts();
void VSetFtpTimeouts(const VFtpTimeouts& timeouts);

// One store of a local file, what the transfer asks of it and what the client found.
struct VFtpStore {
    // Where in the local file the store starts: 0 stores the whole file (STOR); a larger
    // value continues a remote file that holds the first offset bytes (REST + STOR).
    std::uint64_t offset = 0;
    // Ask the server for the stored file's size (SIZE) as part of a store that succeeded,
    // on the same exchange, so that the check costs no request of its own.
    bool askSize = false;
    // The digest of the local file to compute while it is read for sending: of the whole
    // file, the part before offset included (read for the digest alone, not sent again).
    VDigestAlgorithm digest = VDigestAlgorithm::None;

    // The size of the local file when the client opened it; unknown when the client
    // cannot tell.
    std::optional<std::uint64_t> localSize;
    // The server refused to restart at offset; nothing was stored.
    bool restartRefused = false;
    // The local file is shorter now than offset: nothing was sent, and the whole file can go.
    bool localShorter = false;
    // The store failed after its data had begun to flow (the connection was lost, reset or
    // timed out, or the server answered 426 or 451), so the remote file may hold a part.
    bool interrupted = false;
    // The bytes of the file that went out from offset on, as far as the client can tell;
    // unknown when it cannot. The server holds no more of them than offset + sent.
    std::optional<std::uint64_t> sent;
    // With askSize, after a store that succeeded: whether the client asked; the size the
    // server answered, or its other reply (sizeReply: a refusal such as 500, 502 or 550; 213
    // with a text that is no size; a code no answer to SIZE has, when the replies are out of
    // step) and that reply's words. A client that did not ask leaves the check to RemoteSize.
    bool sizeAsked = false;
    std::optional<std::uint64_t> remoteSize;
    std::uint32_t sizeReply = 0;
    std::string sizeReplyText;
    // With digest, after a store that succeeded: the local file's digest in lowercase hex;
    // empty when the client could not compute it (then nothing can be compared).
    std::string localDigest;
};

// What a client handle points to; each client derives its own handle objects from it.
class VFtpHandleObject {
public:
    virtual ~VFtpHandleObject() = default;
};
using VFtpHandleId = VFtpHandleObject*;

// What a connection tells while it works, for a host that wants to see it. Calls arrive on
// the thread that called the client, during the client's calls.
class IVFtpObserver {
public:
    virtual ~IVFtpObserver() = default;
    // Whether OnProtocolLine is wanted; a client does the work of tracing only then. Asked
    // when a connection is made.
    virtual bool WantsProtocolLines() = 0;
    // One line of the control connection as UTF-8 without its line end; sent is true for a
    // command. The password never reaches an observer: the client puts every line through
    // VMaskProtocolLine first.
    virtual void OnProtocolLine(bool sent, const std::string& line) = 0;
    // PutFile opened the local file; size is its length in bytes. Called once per PutFile,
    // before anything of the file is sent; not called when the file cannot be opened.
    virtual void OnPutOpened(std::uint64_t size) = 0;
    // Bytes of the current PutFile's file sent so far, as often as the client learns it
    // (a client that learns nothing in between says nothing).
    virtual void OnPutProgress(std::uint64_t sent) = 0;
};

// The line as a trace may show it: a PASS command (in any case) keeps its verb and its
// argument becomes "****", whatever its length, and the password, wherever else it stands
// (a server may echo it back in a reply), becomes "****" too.
void VMaskProtocolLine(std::string& line, const std::string& password);

// The words of a reply line: the text after its code ("451 Transfer aborted." gives
// "Transfer aborted."), the password masked as in a trace and cut to kLongestReplyText
// bytes (between two UTF-8 characters); empty for a line that is no reply.
inline constexpr std::size_t kLongestReplyText = 512;
std::string VReplyWords(const std::string& line, const std::string& password);

// The reply code of a line that ends a reply ("550 No such file"), 0 for any other line
// (a line of a reply that goes on, "211-Features:", or one that is no reply).
std::uint32_t VFinalReplyCode(const std::string& line);

// The size in the text of a 213 reply to SIZE: decimal digits only, which fit 64 bits,
// with nothing around them but spaces. Anything else ("-5", "999999999999999999999",
// "12 bytes") tells no size.
std::optional<std::uint64_t> VSizeInReply(const std::string& text);

// Whether code can be the reply to a command whose success is success (213 for SIZE, 211
// for FEAT ...): that code, or a refusal (400 to 599). Any other code is the reply to
// another command, and the dialogue is out of step.
constexpr bool VFitsCommand(std::uint32_t code, std::uint32_t success, std::uint32_t alsoSuccess = 0) {
    return code == success || (alsoSuccess != 0 && code == alsoSuccess) || (code >= 400 && code <= 599);
}

class IVFtpClient {
public:
    virtual ~IVFtpClient() = default;

    // Connections made from the client handle from now on report to observer (null: to no
    // one) until they close. A client that has nothing to tell keeps this default.
    virtual void SetObserver(VFtpHandleId client, IVFtpObserver* observer) {
        static_cast<void>(client);
        static_cast<void>(observer);
    }
    // What the connection stores from now on stays within the cap, which the run's other
    // connections share (null: no cap). A client that cannot pace what it sends keeps this
    // default and sends as fast as it can.
    virtual void SetRateLimit(VFtpHandleId connection, VRateLimit* limit) {
        static_cast<void>(connection);
        static_cast<void>(limit);
    }
    // The code of the server's last reply during the calling thread's last failed call,
    // 0 when no reply arrived (nothing listened, the server never greeted) or the client
    // cannot tell.
    virtual std::uint32_t LastReply() { return 0; }
    // The server's words in that reply (see VReplyWords), empty when there were none or the
    // client cannot tell. The password never stands in them.
    virtual std::string LastReplyText() { return std::string(); }
    // Whether StoreFile can go on from an offset at all. A client that cannot is never asked
    // to, and nothing is asked of the server to prepare for it.
    virtual bool RestartsStores() { return false; }

    // A client handle for the given agent name; null on failure.
    virtual VFtpHandleId Open(const UTF16String& agent) = 0;
    // Opens the control connection to server:port and logs in; null when either fails.
    // passive selects passive data connections.
    virtual VFtpHandleId Connect(VFtpHandleId client, const UTF16String& server, std::uint16_t port,
                                 const UTF16String& user, const UTF16String& password, bool passive) = 0;
    // True when the whole local file has been stored under remotePath. binary selects
    // image transfers.
    virtual bool PutFile(VFtpHandleId connection, const UTF16String& localPath, const UTF16String& remotePath,
                         bool binary) = 0;
    // Stores the local file under remotePath from store.offset on and fills in what the
    // client found. A client that cannot restart refuses every offset but 0 and knows no
    // local size.
    virtual bool StoreFile(VFtpHandleId connection, const UTF16String& localPath, const UTF16String& remotePath,
                           bool binary, VFtpStore& store) {
        if (store.offset != 0) {
            store.restartRefused = true;
            return false;
        }
        return PutFile(connection, localPath, remotePath, binary);
    }
    // The size in bytes of the remote file, asked in binary mode (SIZE). On failure reply
    // holds the server's refusal (500, 502, 550 ...), 213 when its answer tells no size, or
    // 0 when none came (LastError then tells why; kInvalidServerResponse with the code in
    // LastReply when the reply was one no SIZE has, and the dialogue was out of step). A
    // client that cannot ask answers as a server that does not know SIZE.
    virtual bool RemoteSize(VFtpHandleId connection, const UTF16String& remotePath, std::uint64_t& size,
                            std::uint32_t& reply) {
        (void)connection;
        (void)remotePath;
        size = 0;
        reply = 502;
        return false;
    }
    // The lines of the server's feature list (FEAT), each without its leading space, as
    // "REST STREAM" or "SIZE"; false when the server or the client has none to give.
    virtual bool Features(VFtpHandleId connection, std::vector<std::string>& features) {
        (void)connection;
        features.clear();
        return false;
    }
    // Renames from to to on the server (RNFR, then RNTO). On failure LastError and
    // LastReply tell the refusal (550 or 553 where the server will not rename onto a file
    // that exists). A client without it refuses every rename.
    virtual bool RenameFile(VFtpHandleId connection, const UTF16String& from, const UTF16String& to) {
        (void)connection;
        (void)from;
        (void)to;
        return false;
    }
    // The remote file's digest by command, in lowercase hex (VDigestInReply). For HASH the
    // client first chooses algorithm with OPTS HASH, once per control connection. On failure
    // reply holds the server's refusal, or 0 when none came (LastError then tells why); a
    // reply without a digest of the algorithm's length fails with 501. A client that
    // cannot ask answers as a server without the command.
    virtual bool RemoteDigest(VFtpHandleId connection, const UTF16String& remotePath, VDigestCommand command,
                              VDigestAlgorithm algorithm, std::string& hex, std::uint32_t& reply) {
        (void)connection;
        (void)remotePath;
        (void)command;
        (void)algorithm;
        hex.clear();
        reply = 502;
        return false;
    }
    // While *cancelled is true, what the handle does ends as soon as it can and fails with
    // kOperationCancelled (a connection made from a client handle takes the client's flag;
    // null: nothing cancels). A client that cannot stop in the middle of a call keeps this
    // default, and its calls end as they would.
    virtual void SetCancel(VFtpHandleId handle, const std::atomic<bool>* cancelled) {
        (void)handle;
        (void)cancelled;
    }
    // Creates the remote directory (MKD). existed is true when it was refused because the
    // directory was already there; the result is then true as well.
    virtual bool MakeDirectory(VFtpHandleId connection, const UTF16String& remotePath, bool& existed) = 0;
    // True when the server deleted remotePath.
    virtual bool RemoveFile(VFtpHandleId connection, const UTF16String& remotePath) = 0;
    // Closes a connection or a client handle; a connection goes before its client.
    virtual void Close(VFtpHandleId handle) = 0;
    // The code of the calling thread's last failed call, in the numbering of
    // VFtpErrorCodes.h.
    virtual std::uint32_t LastError() = 0;
};

// The platform's client; it lives as long as the process.
IVFtpClient& VPlatformFtpClient();

// A client handle, closed through its client when its holder goes.
using VFtpHandle = VOwnedHandle<VClosedByOwner<IVFtpClient, VFtpHandleId>>;

}  // namespace Marigold
