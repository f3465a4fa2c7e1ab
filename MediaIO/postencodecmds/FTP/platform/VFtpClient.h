// The FTP client that the transfer drives, in the roles of the system's internet client:
// open a client handle, connect and log in, store a file, delete a file, close a handle,
// and the calling thread's last error. Generic code only: platform/posix/ implements it
// over libcurl, and a test can put a client of its own in its place.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include "../host/UTF16String.h"
#include "VFtpErrorCodes.h"
#include "VPlatformHandle.h"

namespace Marigold {

// How long the client waits before it gives up. A failure of any of these counts as one
// failed attempt. The defaults are the product's; tests shorten them through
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
};

// The timeouts that connections opened from now on use.
VFtpTimeouts VGetFtpTimeouts();
void VSetFtpTimeouts(const VFtpTimeouts& timeouts);

// What a client handle points to; each client derives its own handle objects from it.
class VFtpHandleObject {
public:
    virtual ~VFtpHandleObject() = default;
};
using VFtpHandleId = VFtpHandleObject*;

class IVFtpClient {
public:
    virtual ~IVFtpClient() = default;

    // A client handle for the given agent name; null on failure.
    virtual VFtpHandleId Open(const UTF16String& agent) = 0;
    // Opens the control connection to server:port and logs in; null when either fails.
    // passive selects passive data connections.
    virtual VFtpHandleId Connect(VFtpHandleId client, const UTF16String& server, std::uint16_t port,
                                 const UTF16String& user, const UTF16String& password,
                                 bool passive) = 0;
    // True when the whole local file has been stored under remotePath. binary selects
    // image transfers.
    virtual bool PutFile(VFtpHandleId connection, const UTF16String& localPath,
                         const UTF16String& remotePath, bool binary) = 0;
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
struct VFtpHandleTraits {
    using Owner = IVFtpClient;
    using Value = VFtpHandleId;
    static bool Release(IVFtpClient& client, VFtpHandleId handle) {
        client.Close(handle);
        return true;
    }
};
using VFtpHandle = VPlatformHandle<VFtpHandleTraits>;

}  // namespace Marigold
