// The "Test" button's connection test against a real server, with the temporary
// directory pointed at a directory of the test's own (on POSIX the folder of
// XDG_RUNTIME_DIR, or a private one under TMPDIR; on Windows the one GetTempPathW names).
#include <gmock/gmock.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <cstdlib>

#include "support/integration/TransferFixture.h"

namespace Marigold::Testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The name the client is expected to give its test file on the server. The tests build the
// expected remote path from it, so it has to match the client's own spelling exactly.
constexpr char kTestFile[] = "TUQFTPTestFile.text";

using ConnectionTestTest = ConnectionTestFolderTest;

// Runs the connection test twice on one server and one command, first with a remote directory and
// then without. What the first round leaves in the logs must not count in the second.
TEST_F(ConnectionTestTest, SuccessStoresAndDeletesAndLeavesNothingBehind) {
    for (const char* remoteDirectory : {"incoming", ""}) {
        SCOPED_TRACE(remoteDirectory);
        fs::create_directories(server.Root() / "incoming");
        settings.remoteDirectory = U16(remoteDirectory);
        command.Apply(settings);
        command.Services().ClearReports();
        // The server's logs run on through both rounds, so their lengths are noted here and only
        // what comes after them is judged.
        const std::size_t before = server.Commands().size();
        const std::size_t transfersBefore = server.Transfers().size();

        EXPECT_TRUE(command.Command().TestConnection());

        // "incoming" gives "incoming/TUQFTPTestFile.text"; an empty directory gives the bare file
        // name, with no slash in front.
        const std::string remote = std::string(remoteDirectory).empty()
                                       ? std::string(kTestFile)
                                       : std::string(remoteDirectory) + "/" + kTestFile;
        std::vector<std::string> stores;
        std::vector<std::string> deletes;
        const auto commands = server.Commands();
        for (std::size_t i = before; i < commands.size(); ++i) {
            if (commands[i].Verb() == "STOR") stores.push_back(commands[i].Argument());
            if (commands[i].Verb() == "DELE") deletes.push_back(commands[i].Argument());
        }
        EXPECT_THAT(stores, ElementsAre(remote));
        EXPECT_THAT(deletes, ElementsAre(remote));
        const auto transfers = server.TransfersOnceThereAre(transfersBefore + 1);
        // Stops the test here on a wrong count, because back() on an empty list is undefined.
        ASSERT_EQ(transfers.size(), transfersBefore + 1);
        EXPECT_EQ(transfers.back().bytes, 52u);
        EXPECT_FALSE(fs::exists(server.Root() / remote));
        EXPECT_TRUE(fs::is_empty(testFileFolder.Path())) << "the local test file is deleted";
        const auto reports = command.Reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].code, V_OK);
        EXPECT_EQ(Utf8(reports[0].text), kVerifySuccessText);
        EXPECT_EQ(command.State(), kCommandStateDisconnected);
    }
}

// Two retries come on top of the first attempt, so 1 + 2 = 3 STOR commands are expected. Nothing
// was stored, so no DELE follows, and the three refusals end in a single report that carries the
// server's 550.
TEST_F(ConnectionTestTest, RefusedWritesWithRetriesTwoMakeThreeAttemptsAndOneReport) {
    settings.retries = 2;
    command.Apply(settings);
    server.SetSwitches(R"({"refuse_writes": true})");

    EXPECT_FALSE(command.Command().TestConnection());

    EXPECT_EQ(server.CommandsNamed("STOR").size(), 3u);
    EXPECT_THAT(server.CommandsNamed("DELE"), IsEmpty());
    const auto reports = command.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, V_E_FTP);
    EXPECT_EQ(Utf8(reports[0].text), UploadFailureText(550));
    EXPECT_TRUE(fs::is_empty(testFileFolder.Path())) << "the local test file is deleted after a failure too";
    // The login worked and only the upload failed, so the command ends as disconnected, just as
    // after a success. A connection that was never made leaves it ready instead.
    EXPECT_EQ(command.State(), kCommandStateDisconnected);
}

struct ConnectionCase {
    const char* name;
    enum { WrongPassword, NothingListening } kind;
};

class ConnectionTestFailureTest : public ConnectionTestFolderTest,
                                  public ::testing::WithParamInterface<ConnectionCase> {};

TEST_P(ConnectionTestFailureTest, OnlyTheConnectionFailureIsReported) {
    const VRefusingPort refusing;
    // Each case spoils one setting and keeps the fixture's others, so the failure has a single
    // cause. Both causes must give the same report text.
    if (GetParam().kind == ConnectionCase::WrongPassword)
        settings.password = u"not-the-password";
    else
        settings.port = refusing.Port();
    command.Apply(settings);

    EXPECT_FALSE(command.Command().TestConnection());

    const auto reports = command.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, V_E_FTP);
    EXPECT_EQ(Utf8(reports[0].text), kConnectionFailureText);
    EXPECT_THAT(StoredPaths(), IsEmpty());
    EXPECT_TRUE(fs::is_empty(testFileFolder.Path())) << "no local file is made without a connection";
    EXPECT_EQ(command.State(), kCommandStateReady);
}

// The case name becomes the end of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, ConnectionTestFailureTest,
                         ::testing::Values(ConnectionCase{"WrongPassword", ConnectionCase::WrongPassword},
                                           ConnectionCase{"NothingListening", ConnectionCase::NothingListening}),
                         [](const auto& info) { return std::string(info.param.name); });

#if !defined(_WIN32)
// Without $XDG_RUNTIME_DIR the test file goes into a directory of the user's own under
// $TMPDIR, made private.
TEST_F(ConnectionTestTest, PrivateDirectoryUnderTmpdirIsCreated) {
    ::unsetenv("XDG_RUNTIME_DIR");
    const VScratchDirectory tmp("ftp-tmpdir");
    const char* saved = std::getenv("TMPDIR");
    // The value is copied because setenv may invalidate the pointer from getenv. After that the
    // pointer only tells whether the variable was set at all.
    const std::string savedValue = saved ? saved : "";
    ::setenv("TMPDIR", tmp.Path().c_str(), 1);

    EXPECT_TRUE(command.Command().TestConnection());

    // The directory's name ends in the effective user id, for example "ftp-postencode-1000" for
    // user 1000.
    const fs::path directory = tmp.Path() / ("ftp-postencode-" + std::to_string(::geteuid()));
    struct stat status {};
    // lstat does not follow a symbolic link, so a link to a directory would fail the S_ISDIR check
    // below.
    ASSERT_EQ(::lstat(directory.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // The mask keeps just the permission bits: the owner has full access, group and others none.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_empty(directory));
    EXPECT_EQ(server.CommandsNamed("STOR").size(), 1u);
    // The environment belongs to the whole process, so later tests would see the change. A
    // variable that was unset is removed again, not left empty.
    if (saved)
        ::setenv("TMPDIR", savedValue.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}
#endif

}  // namespace
}  // namespace Marigold::Testing
