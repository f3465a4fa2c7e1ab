// Windows only. The table that turns the codes WinINet and Windows Sockets
// give for a lost or unreachable connection into the numbers Linux shows for the same
// failure.
#include "VErrorCodes.h"

#include "../VFtpErrorCodes.h"

namespace Marigold {

std::uint32_t VFtpErrorFromWindows(std::uint32_t code) {
    namespace E = VFtpError;
    switch (code) {
    case E::kSocketConnReset:
    case E::kSocketNetReset:
        return E::kConnectionReset;
    case E::kSocketConnAborted:
    case E::kSocketNotConnected:
    case E::kSocketShutDown:
    case E::kFtpDropped:
    case E::kFtpTransferInProgress:
        return E::kConnectionAborted;
    case E::kSocketTimedOut:
        return E::kTimeout;
    case E::kSocketConnRefused:
    case E::kSocketNetworkDown:
    case E::kSocketNetUnreachable:
    case E::kSocketHostDown:
    case E::kSocketHostUnreachable:
        return E::kCannotConnect;
    default:
        return code;
    }
}

}  // namespace Marigold
