// The server name setting read as every client reads it: the host, the protection, and
// what is refused before anything is sent.
#include <gtest/gtest.h>

#include <string>

#include "FTP/host/StringUtils.h"
#include "FTP/platform/VServerName.h"

namespace Marigold::Testing {
namespace {

// Runs a table of setting texts through VParseServerName and checks the status, protection and
// host that come back. A case's text is held as UTF-8, converted to UTF-16 for the parser, and the
// parsed host is converted back for the comparison. Security and host are compared just for cases
// expected to be Valid; in the other rows they are fillers, and the host must come back empty.
struct ServerNameCase {
    const char* text;
    VServerNameStatus status;
    VFtpSecurity security;
    const char* host;  // for a valid name
};

// A failed conversion is recorded as a non-fatal failure, because the ASSERT macros need a
// function that returns void; out is returned either way.
std::string Utf8(const UTF16String& text) {
    std::string out;
    EXPECT_TRUE(StringUtils::VUTF16ToUTF8(text, out));
    return out;
}

// gtest finds this by argument-dependent lookup, so a failing case is shown by its text instead of
// by the raw bytes of the struct.
void PrintTo(const ServerNameCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ServerNameTest : public ::testing::TestWithParam<ServerNameCase> {};

TEST_P(ServerNameTest, ReadsHostAndProtection) {
    const ServerNameCase& param = GetParam();
    UTF16String text;
    // Stops the case here, since the parser's answer to a text that did not convert would mean
    // nothing.
    ASSERT_TRUE(StringUtils::VUTF8ToUTF16(param.text, text));
    const VServerName name = VParseServerName(text);
    EXPECT_EQ(name.status, param.status);
    if (param.status == VServerNameStatus::Valid) {
        EXPECT_EQ(name.security, param.security);
        EXPECT_EQ(Utf8(name.host), param.host);
    } else {
        // A refused name must not leave a host behind that a caller could use by overlooking the
        // status.
        EXPECT_TRUE(name.host.empty());
    }
}

constexpr auto kValid = VServerNameStatus::Valid;
constexpr auto kUnknown = VServerNameStatus::UnknownScheme;
constexpr auto kMalformed = VServerNameStatus::Malformed;
constexpr auto kPlain = VFtpSecurity::None;
constexpr auto kExplicit = VFtpSecurity::ExplicitTls;
constexpr auto kImplicit = VFtpSecurity::ImplicitTls;

INSTANTIATE_TEST_SUITE_P(
    Names, ServerNameTest,
    ::testing::Values(
        // What the setting has always held.
        ServerNameCase{"ftp.example.org", kValid, kPlain, "ftp.example.org"},
        ServerNameCase{"127.0.0.1", kValid, kPlain, "127.0.0.1"}, ServerNameCase{"::1", kValid, kPlain, "::1"},
        ServerNameCase{"[::1]", kValid, kPlain, "::1"}, ServerNameCase{"fe80::1%eth0", kValid, kPlain, "fe80::1%eth0"},
        ServerNameCase{"b\xc3\xbc"
                       "cher.example",
                       kValid, kPlain,
                       "b\xc3\xbc"
                       "cher.example"},
        // Schemes, in any case.
        ServerNameCase{"ftp://ftp.example.org", kValid, kPlain, "ftp.example.org"},
        ServerNameCase{"ftpes://ftp.example.org", kValid, kExplicit, "ftp.example.org"},
        ServerNameCase{"FTPES://Ftp.Example.org", kValid, kExplicit, "Ftp.Example.org"},
        ServerNameCase{"ftps://127.0.0.1", kValid, kImplicit, "127.0.0.1"},
        ServerNameCase{"FtPs://[::1]", kValid, kImplicit, "::1"},
        ServerNameCase{"ftpes://[2001:db8::7]", kValid, kExplicit, "2001:db8::7"},
        // Nothing may come with the host.
        ServerNameCase{"ftpes://host/path", kMalformed, kPlain, ""},
        ServerNameCase{"ftpes://host/", kMalformed, kPlain, ""},
        ServerNameCase{"ftpes://user@host", kMalformed, kPlain, ""},
        ServerNameCase{"ftpes://user:pw@host", kMalformed, kPlain, ""},
        ServerNameCase{"ftpes://host:21", kMalformed, kPlain, ""},
        ServerNameCase{"ftpes://[::1]:21", kMalformed, kPlain, ""},
        ServerNameCase{"ftpes://::1", kMalformed, kPlain, ""},  // a literal needs brackets here
        ServerNameCase{"ftpes://host?x", kMalformed, kPlain, ""},
        ServerNameCase{"ftpes://host#x", kMalformed, kPlain, ""}, ServerNameCase{"ftpes://", kMalformed, kPlain, ""},
        ServerNameCase{"host:21", kMalformed, kPlain, ""}, ServerNameCase{"user@host", kMalformed, kPlain, ""},
        ServerNameCase{"host/path", kMalformed, kPlain, ""}, ServerNameCase{"ftpes:host", kMalformed, kPlain, ""},
        ServerNameCase{"ftpes:/host", kMalformed, kPlain, ""}, ServerNameCase{" host", kMalformed, kPlain, ""},
        ServerNameCase{"host\r\nUSER x", kMalformed, kPlain, ""}, ServerNameCase{"[::1", kMalformed, kPlain, ""},
        ServerNameCase{"[host]", kMalformed, kPlain, ""}, ServerNameCase{"", kMalformed, kPlain, ""},
        // Schemes the client does not speak are refused as such, never taken as plain FTP.
        ServerNameCase{"sftp://host", kUnknown, kPlain, ""}, ServerNameCase{"http://host", kUnknown, kPlain, ""},
        ServerNameCase{"ftpx://host", kUnknown, kPlain, ""}, ServerNameCase{"1ftp://host", kMalformed, kPlain, ""}));

}  // namespace
}  // namespace Marigold::Testing
