// POSIX only. The tables that turn libcurl's codes and errno values into
// the numbers a Windows user of the module would see for the same failure.
#include "VErrorCodes.h"

#include <cerrno>

#include "../VFtpErrorCodes.h"

namespace Marigold {

namespace {

// The socket error behind a failed send or receive, when libcurl kept one.
std::uint32_t FromSocketError(long osError, std::uint32_t otherwise) {
    switch (osError) {
    case ECONNRESET:
        return VFtpError::kConnectionReset;
    case ECONNABORTED:
    case EPIPE:
        return VFtpError::kConnectionAborted;
    case ETIMEDOUT:
        return VFtpError::kTimeout;
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
        return VFtpError::kCannotConnect;
    default:
        return otherwise;
    }
}

}  // namespace

std::uint32_t VFtpErrorFromCurl(CURLcode code, long osError) {
    switch (code) {
    case CURLE_OK:
        return 0;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return VFtpError::kUnrecognizedScheme;
    case CURLE_URL_MALFORMAT:
        return VFtpError::kInvalidUrl;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
        return VFtpError::kNameNotResolved;
    case CURLE_COULDNT_CONNECT:
        return FromSocketError(osError, VFtpError::kCannotConnect);
    case CURLE_WEIRD_SERVER_REPLY:
        return VFtpError::kInvalidServerResponse;
    case CURLE_FTP_WEIRD_PASV_REPLY:
    case CURLE_FTP_WEIRD_227_FORMAT:
    case CURLE_FTP_CANT_GET_HOST:
    case CURLE_FTP_PORT_FAILED:
    case CURLE_FTP_ACCEPT_FAILED:
        return VFtpError::kFtpNoPassiveMode;
    case CURLE_FTP_ACCEPT_TIMEOUT:
    case CURLE_OPERATION_TIMEDOUT:
        return VFtpError::kTimeout;
    // The server refused; its reply code is shown when libcurl kept one (RequestError).
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_FTP_COULDNT_SET_TYPE:
    case CURLE_UPLOAD_FAILED:
    case CURLE_QUOTE_ERROR:
    case CURLE_REMOTE_FILE_NOT_FOUND:
    case CURLE_REMOTE_DISK_FULL:
    case CURLE_REMOTE_FILE_EXISTS:
        return VFtpError::kExtendedError;
    case CURLE_LOGIN_DENIED:
        return VFtpError::kLoginFailure;
    // Fewer bytes came from the local file than it held when the upload began.
    case CURLE_PARTIAL_FILE:
        return VFtpError::kHandleEof;
    case CURLE_READ_ERROR:
        return VFtpError::kReadFault;
    case CURLE_OUT_OF_MEMORY:
        return VFtpError::kNotEnoughMemory;
    case CURLE_ABORTED_BY_CALLBACK:
        return VFtpError::kOperationCancelled;
    case CURLE_BAD_FUNCTION_ARGUMENT:
        return VFtpError::kIncorrectHandleType;
    case CURLE_GOT_NOTHING:
        return VFtpError::kConnectionAborted;
    case CURLE_SEND_ERROR:
        return FromSocketError(osError, VFtpError::kConnectionAborted);
    case CURLE_RECV_ERROR:
        return FromSocketError(osError, VFtpError::kConnectionAborted);
    case CURLE_PEER_FAILED_VERIFICATION:
        return VFtpError::kInvalidCertificateAuthority;
    case CURLE_USE_SSL_FAILED:
        return VFtpError::kTlsRefused;
    // A trust store that cannot be read trusts nothing.
    case CURLE_SSL_CACERT_BADFILE:
        return VFtpError::kInvalidCertificateAuthority;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
        return VFtpError::kSecureChannelError;
    default:
        return VFtpError::kInternalError;
    }
}

// Certificate verification results in OpenSSL's numbering, which the OpenSSL build of
// libcurl reports through CURLINFO_SSL_VERIFYRESULT. libcurl checks the chain during the
// handshake and records OpenSSL's result when that fails; it checks the host name itself
// afterwards, and a name that does not match leaves the result at the "not checked yet"
// value it starts every handshake with (1, never the result of a chain that failed).
std::uint32_t VFtpErrorFromCertificate(long verifyResult) {
    constexpr long kOk = 0;
    constexpr long kNotRecorded = 1;
    constexpr long kNotYetValid = 9;
    constexpr long kExpired = 10;
    constexpr long kHostNameMismatch = 62;
    constexpr long kIpAddressMismatch = 64;
    switch (verifyResult) {
    case kNotYetValid:
    case kExpired:
        return VFtpError::kCertificateDateInvalid;
    case kOk:
    case kNotRecorded:
    case kHostNameMismatch:
    case kIpAddressMismatch:
        return VFtpError::kCertificateNameInvalid;
    default:
        return VFtpError::kInvalidCertificateAuthority;
    }
}

std::uint32_t VFtpErrorFromErrno(int error, bool parentExists) {
    switch (error) {
    case 0:
        return 0;
    case ENOENT:
        return parentExists ? VFtpError::kFileNotFound : VFtpError::kPathNotFound;
    case ENOTDIR:
        return VFtpError::kPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
        return VFtpError::kAccessDenied;
    case EINVAL:
        return VFtpError::kInvalidFunction;  // a FIFO, a device: never sent
    case EMFILE:
    case ENFILE:
        return VFtpError::kTooManyOpenFiles;
    case ENOMEM:
        return VFtpError::kNotEnoughMemory;
    case EIO:
        return VFtpError::kReadFault;
    case EBUSY:
    case ETXTBSY:
        return VFtpError::kSharingViolation;
    case ENAMETOOLONG:
        return VFtpError::kFilenameTooLong;
    case ELOOP:
        return VFtpError::kCantResolveFilename;
    default:
        return VFtpError::kOpenFailed;
    }
}

}  // namespace Marigold
