// The "Test" button against the real server, with the temporary directory that
// GetTempPathW names pointed (through TMP) at a directory of the test's own.
#include <gmock/gmock.h>
#include <windows.h>

#include "transfer/TransferFixture.h"

namespace Marigold::Testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The name under which the test file is expected on the server, below the remote directory.
constexpr char kTestFile[] = "TUQFTPTestFile.text";

// Gives each test an empty temporary directory, so that a local file left behind by the connection
// test can be seen by looking there.
class ConnectionTestWindowsTest : public TransferTest {
protected:
    void SetUp() override {
        TransferTest::SetUp();
        // GetTempPathW looks at TMP before the other variables it knows. The change holds for this
        // process only, and it has to be made before the command runs.
        SetEnvironmentVariableW(L"TMP", temporary.Path().wstring().c_str());
    }
    // A null value deletes the variable. TearDown runs before the members are destroyed, so TMP
    // stops naming the directory while it still exists.
    void TearDown() override { SetEnvironmentVariableW(L"TMP", nullptr); }

    VScratchDirectory temporary{"ftp-tmp"};
};

TEST_F(ConnectionTestWindowsTest, VerifiedStoresAndDeletesTheTestFileAndLeavesNothing) {
    // Made on the server's side first, so that the upload has a directory to go to.
    fs::create_directories(server.Root() / "incoming");
    settings.remoteDirectory = u"incoming";
    command.Apply(settings);

    EXPECT_TRUE(command.Command().TestConnection());

    // StoredPaths still names the file although it has been deleted by now; that it is really gone
    // is checked on the disk below.
    EXPECT_THAT(StoredPaths(), ElementsAre(std::string("incoming/") + kTestFile));
    EXPECT_EQ(server.CommandsNamed("DELE").size(), 1u);
    ASSERT_FALSE(server.Transfers().empty());
    // The last transfer is the test file's upload, and it carried all of its 52 bytes.
    EXPECT_EQ(server.Transfers().back().bytes, 52u);
    EXPECT_FALSE(fs::exists(server.Root() / "incoming" / kTestFile));
    EXPECT_TRUE(fs::is_empty(temporary.Path())) << "the local test file is deleted";
    const auto reports = command.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, V_OK);
    EXPECT_EQ(Utf8(reports[0].text), kVerifySuccessText);
    // A test that succeeds ends disconnected, whereas one that never got a connection ends in the
    // ready state, as the failure cases below expect.
    EXPECT_EQ(command.State(), kCommandStateDisconnected);
}

struct ConnectionCase {
    const char* name;
    enum { WrongPassword, NothingListening } kind;
};

// Builds on the fixture above for its TMP directory, which lets both cases check that no local
// file was made.
class ConnectionTestFailureTest : public ConnectionTestWindowsTest,
                                  public ::testing::WithParamInterface<ConnectionCase> {};

TEST_P(ConnectionTestFailureTest, OnlyTheConnectionFailureIsReported) {
    // Made for both cases, though only NothingListening uses its port. It lives until the end of
    // the test, so the port stays reserved during the attempt.
    const VRefusingPort refusing;
    // A wrong password reaches the server and fails at the login, while the other case fails
    // before any login. Both must lead to the same single report.
    if (GetParam().kind == ConnectionCase::WrongPassword) settings.password = u"not-the-password";
    else settings.port = refusing.Port();
    command.Apply(settings);

    EXPECT_FALSE(command.Command().TestConnection());

    const auto reports = command.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, V_E_FTP);
    EXPECT_EQ(Utf8(reports[0].text), kConnectionFailureText);
    EXPECT_THAT(StoredPaths(), IsEmpty());
    EXPECT_TRUE(fs::is_empty(temporary.Path())) << "no local file is made without a connection";
    EXPECT_EQ(command.State(), kCommandStateReady);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConnectionTestFailureTest,
                         ::testing::Values(ConnectionCase{"WrongPassword", ConnectionCase::WrongPassword},
                                           ConnectionCase{"NothingListening", ConnectionCase::NothingListening}),
                         [](const auto& info) { return std::string(info.param.name); });

// A refused upload is tried retries + 1 times; the one report carries the server's code.
TEST_F(ConnectionTestWindowsTest, RefusedUploadIsRetriedAndReportedOnceWithTheReplyCode) {
    // Two retries after the first attempt make the three STOR commands counted below.
    settings.retries = 2;
    command.Apply(settings);
    // Refuses writes only, so the connection and login still succeed and the failure falls on the
    // upload.
    server.SetSwitches(R"({"refuse_writes": true})");

    EXPECT_FALSE(command.Command().TestConnection());

    EXPECT_EQ(server.CommandsNamed("STOR").size(), 3u);
    // Nothing was stored, so there is nothing to delete on the server.
    EXPECT_THAT(server.CommandsNamed("DELE"), IsEmpty());
    const auto reports = command.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, V_E_FTP);
    // The server's reply code, 550, appears in the text, while the report's own code stays the
    // general V_E_FTP.
    EXPECT_EQ(Utf8(reports[0].text), UploadFailureText(550));
    EXPECT_TRUE(fs::is_empty(temporary.Path())) << "the local test file is deleted after a failure too";
}

// WinINet has no FTP over TLS: a server name that asks for it fails to connect with a code
// of its own, and nothing, the password least of all, goes to the server in the clear.
TEST_F(ConnectionTestWindowsTest, TlsSchemesFailWithoutConnecting) {
    IVFtpClient& client = VPlatformFtpClient();
    // The upper-case name shows that the scheme is recognised whatever its case.
    for (const char16_t* server : {u"ftpes://127.0.0.1", u"ftps://127.0.0.1", u"FTPES://127.0.0.1"}) {
        SCOPED_TRACE(Utf8(UTF16String(server)));
        const VFtpHandle internet(client, client.Open(u"FTP Post Encode Task"));
        ASSERT_TRUE(internet);
        const VFtpHandle connection(client, client.Connect(internet.Get(), server, settings.port,
                                                           settings.user.c_str(), settings.password.c_str(), true));
        EXPECT_FALSE(connection);
        EXPECT_EQ(client.LastError(), VFtpError::kTlsUnavailable);
    }
    // The port passed was the one from the settings, so an attempt that merely dropped the scheme
    // could have been counted here.
    EXPECT_EQ(server.Connections(), 0);

    // The same refusal seen through the command: the user gets the ordinary connection failure
    // text, once.
    settings.server = u"ftpes://127.0.0.1";
    command.Apply(settings);
    EXPECT_FALSE(command.Command().TestConnection());
    ASSERT_EQ(command.Reports().size(), 1u);
    EXPECT_EQ(Utf8(command.Reports()[0].text), kConnectionFailureText);
    EXPECT_EQ(server.Connections(), 0);
}

}  // namespace
}  // namespace Marigold::Testing
