// Windows only.
// A user or password that the system's ANSI code page cannot carry as its UTF-8 bytes,
// under a code page that cannot carry every byte sequence: Japanese (932), which this
// program's "Cp932." run selects through LC_ALL. WinINet would send such a text in the code
// page with '?' or another character for what it lacks; the client refuses it before
// anything connects, with 123, and logs in with what the code page carries.
#include <gmock/gmock.h>
#include <windows.h>

#include "support/integration/TransferFixture.h"

namespace Marigold::Testing {
namespace {

struct CodePageCase {
    const char* name;
    const char* user;  // empty: the server's
    const char* password;
    bool refused;
};
void PrintTo(const CodePageCase& c, std::ostream* out) { *out << c.name; }

class CodePageTest : public TransferTest, public ::testing::WithParamInterface<CodePageCase> {};

TEST_P(CodePageTest, CredentialsTheCodePageCannotCarryAreRefusedBeforeConnecting) {
    ASSERT_EQ(GetACP(), 932u) << "run under LC_ALL=ja_JP.UTF-8";
    const CodePageCase& c = GetParam();
    const std::u16string user = *c.user != 0 ? U16(c.user) : settings.user;
    IVFtpClient& client = VPlatformFtpClient();
    const VFtpHandle internet(client, client.Open(u"FTP Post Encode Task"));
    ASSERT_TRUE(internet);

    const VFtpHandle connection(client, client.Connect(internet.Get(), settings.server.c_str(), settings.port,
                                                       user.c_str(), U16(c.password).c_str(), true));

    if (c.refused) {
        EXPECT_FALSE(connection);
        EXPECT_EQ(client.LastError(), VFtpError::kInvalidName);
        EXPECT_EQ(server.Connections(), 0) << "nothing of the login may reach the server";
    } else {
        EXPECT_TRUE(connection) << client.LastError();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CodePageTest,
    ::testing::Values(CodePageCase{"PasswordEndingInALeadByte", "", "straß", true},   // ...C3 9F: 9F has no second
                      CodePageCase{"PasswordWithAnUnmappedByte", "", "voilà", true},  // ...C3 A0: A0 is unmapped
                      CodePageCase{"UserWithAnUnmappedByte", "voilà", "Pa55-w0rd!", true},
                      CodePageCase{"TextsItCarries", "", "Pa55-w0rd!", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Marigold::Testing
