// Windows only.
// What the "Test" button does on Windows alone, against the real server (the rest of the
// connection test runs on every platform: tests/integration/transfer/ConnectionTestTest.cpp).
#include <gmock/gmock.h>
#include <windows.h>

#include "support/integration/TransferFixture.h"

namespace Marigold::Testing {
namespace {

using ConnectionTestWindowsTest = ConnectionTestFolderTest;

// WinINet has no FTP over TLS: a server name that asks for it fails to connect with a code
// of its own, and nothing, the password least of all, goes to the server in the clear.
TEST_F(ConnectionTestWindowsTest, TlsSchemesFailWithoutConnecting) {
    IVFtpClient& client = VPlatformFtpClient();
    for (const char16_t* server : {u"ftpes://127.0.0.1", u"ftps://127.0.0.1", u"FTPES://127.0.0.1"}) {
        SCOPED_TRACE(Utf8(UTF16String(server)));
        const VFtpHandle internet(client, client.Open(u"FTP Post Encode Task"));
        ASSERT_TRUE(internet);
        const VFtpHandle connection(client, client.Connect(internet.Get(), server, settings.port, settings.user.c_str(),
                                                           settings.password.c_str(), true));
        EXPECT_FALSE(connection);
        EXPECT_EQ(client.LastError(), VFtpError::kTlsUnavailable);
    }
    EXPECT_EQ(server.Connections(), 0);

    settings.server = u"ftpes://127.0.0.1";
    command.Apply(settings);
    EXPECT_FALSE(command.Command().TestConnection());
    ASSERT_EQ(command.Reports().size(), 1u);
    EXPECT_EQ(Utf8(command.Reports()[0].text), kConnectionFailureText);
    EXPECT_EQ(server.Connections(), 0);
}

}  // namespace
}  // namespace Marigold::Testing
