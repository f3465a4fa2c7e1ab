// POSIX only. libcurl's codes and errno values mapped onto the one
// numbering of ../VFtpErrorCodes.h, in one table each.
#pragma once

#include <curl/curl.h>

#include <cstdint>

namespace Marigold {

// A libcurl failure that is not a server's refusal. osError: the errno libcurl saw on its
// socket (CURLINFO_OS_ERRNO), 0 when none; it tells a reset from an abort.
std::uint32_t VFtpErrorFromCurl(CURLcode code, long osError);

// A certificate libcurl refused (CURLE_PEER_FAILED_VERIFICATION), by the verification
// result libcurl kept (CURLINFO_SSL_VERIFYRESULT): not trusted, another name, out of date.
std::uint32_t VFtpErrorFromCertificate(long verifyResult);

// A local file that could not be opened or read. parentExists: whether the directory the
// file should be in exists, which tells a missing file (2) from a missing path (3).
std::uint32_t VFtpErrorFromErrno(int error, bool parentExists);

}  // namespace Marigold
