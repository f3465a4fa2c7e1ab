// The numbers an FTP client yields as its last error and the upload-failure message shows.
// Generic code only. Users look these numbers up, so every platform speaks the numbering
// of the Windows internet client and the Windows file system: the same failure shows the
// same number everywhere. Three kinds never overlap:
//   400 to 599       the FTP server refused, and the number is its reply code (550, 553,
//                    451, 452, 530 ...)
//   12000 to 12999   the internet client's own codes: the connection, the login, the
//                    protocol (12002 timed out, 12029 cannot connect, 12015 login failed)
//   below 400        a Windows system error code: the local file (2, 3, 5 ...) or a name
//                    that cannot be sent as it is (123)
// and one more, above every number that either system uses:
//   20000 to 20999   the transfer's own findings (20001 the server keeps another size,
//                    20002 another digest)
// Each platform maps its native errors onto these in one table of its own.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace Marigold::VFtpError {

// Windows system error codes.
inline constexpr std::uint32_t kInvalidFunction = 1;  // not a file that can be read
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kPathNotFound = 3;  // a directory of the path is missing
inline constexpr std::uint32_t kTooManyOpenFiles = 4;
inline constexpr std::uint32_t kAccessDenied = 5;  // also: the path is a directory
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kNotEnoughMemory = 8;
inline constexpr std::uint32_t kReadFault = 30;
inline constexpr std::uint32_t kSharingViolation = 32;
inline constexpr std::uint32_t kHandleEof = 38;  // the file ended before its size
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kOpenFailed = 110;
inline constexpr std::uint32_t kInvalidName = 123;  // a control character, bad UTF-16
inline constexpr std::uint32_t kFilenameTooLong = 206;
inline constexpr std::uint32_t kCantResolveFilename = 1921;  // too many symbolic links

// The internet client's codes.
inline constexpr std::uint32_t kInternetBase = 12000;
inline constexpr std::uint32_t kOutOfHandles = 12001;
inline constexpr std::uint32_t kTimeout = 12002;
// The server answered with an error; the client shows the reply code instead, and this
// number only when no reply code is known.
inline constexpr std::uint32_t kExtendedError = 12003;
inline constexpr std::uint32_t kInternalError = 12004;
inline constexpr std::uint32_t kInvalidUrl = 12005;
inline constexpr std::uint32_t kUnrecognizedScheme = 12006;
inline constexpr std::uint32_t kNameNotResolved = 12007;
inline constexpr std::uint32_t kLoginFailure = 12015;
inline constexpr std::uint32_t kOperationCancelled = 12017;
inline constexpr std::uint32_t kIncorrectHandleType = 12018;
inline constexpr std::uint32_t kCannotConnect = 12029;
inline constexpr std::uint32_t kConnectionAborted = 12030;
inline constexpr std::uint32_t kConnectionReset = 12031;
inline constexpr std::uint32_t kCertificateDateInvalid = 12037;       // expired, not yet valid
inline constexpr std::uint32_t kCertificateNameInvalid = 12038;       // issued for another name
inline constexpr std::uint32_t kInvalidCertificateAuthority = 12045;  // not trusted
inline constexpr std::uint32_t kFtpNoPassiveMode = 12112;
inline constexpr std::uint32_t kInvalidServerResponse = 12152;
inline constexpr std::uint32_t kSecureChannelError = 12157;  // the TLS handshake failed
// Numbers of our own, above every number the internet client uses (12001 to 12192):
// a server that refused TLS (AUTH TLS, AUTH SSL or PROT P) for a server name that asks
// for it, and a client built without TLS (the Windows internet client has no FTP over TLS).
inline constexpr std::uint32_t kTlsRefused = 12901;
inline constexpr std::uint32_t kTlsUnavailable = 12902;

// Numbers that the Windows internet client and Windows Sockets give for a connection that
// was dropped, reset, closed, refused or is out of reach. They are never shown: the
// Windows client's table (platform/windows/VErrorCodes.cpp) turns each into the number
// above that stands for the same failure, the one Linux shows for it (10054, a reset,
// shows as 12031 everywhere).
inline constexpr std::uint32_t kFtpDropped = 12111;  // -> kConnectionAborted
// "A transfer is in progress on this session": the client never starts a request while
// one of its own runs, so a session that says so has lost its dialogue with the server
// (wine's WinINet says it after the server reset the connection in the middle of a STOR).
inline constexpr std::uint32_t kFtpTransferInProgress = 12110;  // -> kConnectionAborted
inline constexpr std::uint32_t kSocketNetworkDown = 10050;      // -> kCannotConnect
inline constexpr std::uint32_t kSocketNetUnreachable = 10051;   // -> kCannotConnect
inline constexpr std::uint32_t kSocketNetReset = 10052;         // -> kConnectionReset
inline constexpr std::uint32_t kSocketConnAborted = 10053;      // -> kConnectionAborted
inline constexpr std::uint32_t kSocketConnReset = 10054;        // -> kConnectionReset
inline constexpr std::uint32_t kSocketNotConnected = 10057;     // -> kConnectionAborted
inline constexpr std::uint32_t kSocketShutDown = 10058;         // -> kConnectionAborted
inline constexpr std::uint32_t kSocketTimedOut = 10060;         // -> kTimeout
inline constexpr std::uint32_t kSocketConnRefused = 10061;      // -> kCannotConnect
inline constexpr std::uint32_t kSocketHostDown = 10064;         // -> kCannotConnect
inline constexpr std::uint32_t kSocketHostUnreachable = 10065;  // -> kCannotConnect

// The transfer's own findings.
inline constexpr std::uint32_t kTransferBase = 20000;
// After a store that the server called complete, it reported a size for the file other
// than the local file's.
inline constexpr std::uint32_t kSizeMismatch = 20001;
// After a store that the server called complete, its digest of the file (HASH, XSHA256 ...)
// differed from the digest of the bytes that were read and sent.
inline constexpr std::uint32_t kDigestMismatch = 20002;

// A reply code of the server, shown as the number when the server refused.
constexpr bool IsServerReply(std::uint32_t code) { return code >= 400 && code <= 599; }
constexpr bool IsInternetCode(std::uint32_t code) { return code > kInternetBase && code < 13000; }

// A failure that may pass by itself: the connection was refused, lost or timed out, or the
// server answered with a reply that says "not now" (421 closing, 425 no data connection,
// 426 transfer aborted, 450 file busy, 451 local error, 452 no room). The attempt after it
// is worth a wait; a permanent refusal (5xx) or a finding of the transfer's own is not.
// The Windows client's dropped and reset connections arrive here as the numbers above.
constexpr bool IsTransient(std::uint32_t code, std::uint32_t reply) {
    for (const std::uint32_t transient : {421u, 425u, 426u, 450u, 451u, 452u})
        if (code == transient || (!IsServerReply(code) && reply == transient)) return true;
    switch (code) {
    case kTimeout:
    case kCannotConnect:
    case kConnectionAborted:
    case kConnectionReset:
        return true;
    default:
        return false;
    }
}

}  // namespace Marigold::VFtpError
