// What the server name setting names: the host, and whether and how the connection is
// protected with TLS. Generic code only. Every platform's client reads the setting through
// VParseServerName, so that one text means one thing everywhere.
//
// The setting holds a host and nothing else, optionally behind a scheme:
//   host.example.org, 192.0.2.7, 2001:db8::7, [2001:db8::7]   plain FTP
//   ftp://HOST                                                plain FTP
//   ftpes://HOST    explicit TLS: AUTH TLS before the login, data connections protected
//   ftps://HOST     implicit TLS: TLS from the connection's first byte
// The scheme is matched without regard to case. Behind a scheme an IPv6 literal needs its
// brackets. No path, user or port may follow or precede the host: the port setting stays
// the port, and the user setting the user.
#pragma once

#include "../host/UTF16String.h"

namespace Marigold {

enum class VFtpSecurity {
    None,         // plain FTP
    ExplicitTls,  // AUTH TLS on the control connection, PROT P for the data connections
    ImplicitTls,  // TLS from the first byte
};

enum class VServerNameStatus {
    Valid,
    UnknownScheme,  // "sftp://host", "http://host": a scheme the client does not speak
    Malformed,      // empty, a path, a user, a port, a character no host name holds
};

struct VServerName {
    VServerNameStatus status = VServerNameStatus::Malformed;
    VFtpSecurity security = VFtpSecurity::None;
    // The host as written, without a scheme and without an IPv6 literal's brackets; empty
    // unless the status is Valid.
    UTF16String host;
};

VServerName VParseServerName(const UTF16String& text);

}  // namespace Marigold
