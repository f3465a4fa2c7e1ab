// Execute against a real server: one login for a run, the remote paths as the server
// receives them, retries, a failure in the middle of a list, and the trash.
#include <gmock/gmock.h>

#include <atomic>
#include <set>
#include <thread>

#include "FTP/host/StringUtils.h"
#include "support/integration/TransferFixture.h"
#include "support/TestHost.h"

namespace Marigold::Testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs Execute with lists of local files and compares the server's log, the stored bytes, the
// reports and the final state. The parameterized cases cover remote directories and connection
// failures; the single tests cover retries, resuming, the trash, unusual names, IPv6 and stalled
// servers. Settings go in through Apply and files through AddFile before Execute, and server
// switches cause the failures. A run uses one login unless an attempt loses its connection, and a
// file that fails for good ends the run with one report.
struct RemoteDirectoryCase {
    const char* remoteDirectory;
    const char* serverDirectory;  // where the files land under the server's root
    const char* storPrefix;       // what precedes the file name in the STOR argument
};

class RemoteDirectoryTest : public TransferTest, public ::testing::WithParamInterface<RemoteDirectoryCase> {};

TEST_P(RemoteDirectoryTest, ThreeFilesOneLoginByteIdentical) {
    const RemoteDirectoryCase& param = GetParam();
    fs::create_directories(server.Root() / param.serverDirectory);
    settings.remoteDirectory = U16(param.remoteDirectory);
    command.Apply(settings);

    const std::string names[] = {"a.mp4", "b.mp4", "c.mp4"};
    std::string contents[3];
    for (int i = 0; i < 3; ++i) {
        // The sizes are 100000, 104099 and 108198 bytes, so files that were swapped or cut short
        // would differ in length as well.
        contents[i] = Pattern(100000 + 4099 * i, i);
        command.AddFile(LocalFile(names[i], contents[i]));
    }
    // Each STOR waits a little, so that a watcher sees the state of a run in progress.
    server.SetSwitches(R"({"delay": {"STOR": 0.2}})");
    // Only the watcher touches the set while it runs, and the test reads it after join, so it
    // needs no lock.
    std::set<std::uint32_t> seen;
    std::atomic<bool> running{true};
    std::thread watcher([&] {
        // A look every 5 ms against a delay of 0.2 s for each STOR gives dozens of chances to see
        // the connected state.
        while (running) {
            seen.insert(command.State());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_EQ(command.State(), kCommandStateReady);
    const VResult result = command.Command().Execute();
    // The flag must be cleared before join, or the watcher would loop for ever and join would
    // never return.
    running = false;
    watcher.join();

    EXPECT_EQ(result, V_OK);
    EXPECT_TRUE(seen.count(kCommandStateConnected)) << "state 3 was never seen during the run";
    EXPECT_EQ(command.State(), kCommandStateDisconnected);
    EXPECT_THAT(command.Reports(), IsEmpty());
    // Three files over one connection: the login is not repeated for each file.
    EXPECT_EQ(server.Connections(), 1);
    EXPECT_EQ(server.CommandsNamed("USER").size(), 1u);
    EXPECT_EQ(server.CommandsNamed("PASS").size(), 1u);
    const std::string prefix = param.storPrefix;
    // Order counts here, so the files must be sent in the order in which they were added.
    EXPECT_THAT(StoredPaths(), ElementsAre(prefix + "a.mp4", prefix + "b.mp4", prefix + "c.mp4"));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ReadFileBytes(server.Root() / param.serverDirectory / names[i]), contents[i]) << names[i];
}

INSTANTIATE_TEST_SUITE_P(Paths, RemoteDirectoryTest,
                         ::testing::Values(RemoteDirectoryCase{"up/", "up", "up/"},
                                           RemoteDirectoryCase{"up", "up", "up/"}, RemoteDirectoryCase{"", "", ""},
                                           // Dot segments go to the server as built.
                                           RemoteDirectoryCase{"./up/../up", "up", "./up/../up/"}));
// A trailing backslash is no separator to the remote path either. (The server's directory
// of that name can be made only where a backslash belongs to a name.)
INSTANTIATE_TEST_SUITE_P(BackslashPaths, RemoteDirectoryTest,
                         ::testing::ValuesIn(kLocalNamesTakeAnyCharacter
                                                 ? std::vector<RemoteDirectoryCase>{{"up\\", "up\\", "up\\/"}}
                                                 : std::vector<RemoteDirectoryCase>{}));
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RemoteDirectoryTest);

TEST_F(TransferTest, RetriesZeroAndEveryUploadRefusedMakesOneAttempt) {
    // The count is far above the attempts made, so no attempt can succeed. With retries left at
    // its default, a single STOR shows that nothing is repeated.
    server.SetSwitches(R"({"refuse_stor": {"count": 1000, "code": 550}})");
    command.AddFile(LocalFile("a.mp4", "data"));

    EXPECT_EQ(command.Command().Execute(), V_E_FTP);

    EXPECT_EQ(server.CommandsNamed("STOR").size(), 1u);
    const auto reports = command.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, V_E_FTP);
    EXPECT_EQ(Utf8(reports[0].text), UploadFailureText(550));
    EXPECT_EQ(command.State(), kCommandStateDisconnected);
}

TEST_F(TransferTest, RetriesTwoAndThirdAttemptAcceptedSucceedsSilently) {
    settings.retries = 2;
    command.Apply(settings);
    // Refuses the first two STORs and accepts the third, which is the last one that 2 retries
    // allow.
    server.SetSwitches(R"({"refuse_stor": {"count": 2, "code": 451}})");
    const std::string content = Pattern(5000, 7);
    command.AddFile(LocalFile("a.mp4", content));

    EXPECT_EQ(command.Command().Execute(), V_OK);

    EXPECT_THAT(StoredPaths(), ElementsAre("a.mp4", "a.mp4", "a.mp4"));
    EXPECT_THAT(command.Reports(), IsEmpty());
    EXPECT_EQ(ReadFileBytes(server.Root() / "a.mp4"), content);
    // A refused STOR keeps the control connection: no second login.
    EXPECT_EQ(server.CommandsNamed("USER").size(), 1u);
}

TEST_F(TransferTest, DroppedDataConnectionIsRetriedAfterLoggingInAgain) {
    settings.retries = 1;
    command.Apply(settings);
    server.SetSwitches(R"({"drop_data": {"count": 1, "after": 65536}})");
    // Large enough to be resumed rather than sent whole again.
    const std::string content = Pattern(CVFTP_Win::kResumeFromBytes + (1 << 20), 3);
    command.AddFile(LocalFile("big.mp4", content));

    EXPECT_EQ(command.Command().Execute(), V_OK);

    EXPECT_THAT(command.Reports(), IsEmpty());
    const auto transfers = server.TransfersOnceThereAre(2);
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_FALSE(transfers[0].complete);
    EXPECT_TRUE(transfers[1].complete);
    EXPECT_EQ(ReadFileBytes(server.Root() / "big.mp4"), content);
    // The retry logged in again, on a connection of its own, before its STOR, and sent
    // only what the server did not hold yet.
    const auto users = server.CommandsNamed("USER");
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[1].session, transfers[1].session);
    const auto rests = server.CommandsNamed("REST");
    ASSERT_EQ(rests.size(), 1u);
    EXPECT_EQ(rests[0].Argument(), std::to_string(transfers[0].bytes));
    EXPECT_EQ(transfers[0].bytes + transfers[1].bytes, content.size());
}

// The server goes away in the middle of a STOR, control connection and all (as a server
// whose session process dies), and takes the next login as usual: on every platform the
// retry connects and logs in again before it sends, and the file arrives whole.
TEST_F(TransferTest, LostSessionIsRetriedOnAFreshLogin) {
    settings.retries = 1;
    command.Apply(settings);
    server.SetSwitches(R"({"drop_session": {"count": 1, "after": 65536}})");
    const std::string content = Pattern(8 << 20, 5);
    command.AddFile(LocalFile("big.mp4", content));

    EXPECT_EQ(command.Command().Execute(), V_OK);

    EXPECT_THAT(command.Reports(), IsEmpty());
    const std::string stored = ReadFileBytes(server.Root() / "big.mp4");
    EXPECT_TRUE(stored == content) << "the server holds " << stored.size() << " bytes of " << content.size();
    const auto transfers = server.TransfersOnceThereAre(2);
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_FALSE(transfers[0].complete);
    EXPECT_TRUE(transfers[1].complete);
    const auto users = server.CommandsNamed("USER");
    ASSERT_EQ(users.size(), 2u);
    EXPECT_NE(transfers[1].session, transfers[0].session);
    EXPECT_EQ(users[1].session, transfers[1].session);
}

TEST_F(TransferTest, SecondOfThreeFailingStopsTheRunAndOnlyTheFirstIsTrashed) {
    settings.moveToTrash = true;
    command.Apply(settings);
    // Only the second file is refused, which leaves one success before it and one untried file
    // after it.
    server.SetSwitches(R"({"refuse_paths": ["b.mp4"]})");
    const fs::path a = LocalFile("a.mp4", "first");
    const fs::path b = LocalFile("b.mp4", "second");
    const fs::path c = LocalFile("c.mp4", "third");
    for (const fs::path& path : {a, b, c}) command.AddFile(path);

    EXPECT_EQ(command.Command().Execute(), V_E_FTP);

    // c.mp4 never reaches the server, because the run ends with the failure of b.mp4.
    EXPECT_THAT(StoredPaths(), ElementsAre("a.mp4", "b.mp4"));
    EXPECT_EQ(ReadFileBytes(server.Root() / "a.mp4"), "first");
    ASSERT_EQ(command.Reports().size(), 1u);
    EXPECT_EQ(Utf8(command.Reports()[0].text), UploadFailureText(550));
    EXPECT_EQ(command.State(), kCommandStateDisconnected);
    EXPECT_FALSE(fs::exists(a));
    // The file was moved and not just deleted: its bytes are in the trash directory.
    EXPECT_EQ(ReadFileBytes(TrashDirectory() / "a.mp4"), "first");
    EXPECT_TRUE(fs::exists(b)) << "a file whose upload failed is never trashed";
    // This file was never uploaded, so it has to stay where it is.
    EXPECT_TRUE(fs::exists(c));
}

TEST_F(TransferTest, EmptyListConnectsAndDisconnects) {
    // A run with nothing to send still logs in once, and that counts as success.
    EXPECT_EQ(command.Command().Execute(), V_OK);

    EXPECT_EQ(command.State(), kCommandStateDisconnected);
    EXPECT_EQ(server.CommandsNamed("USER").size(), 1u);
    EXPECT_THAT(StoredPaths(), IsEmpty());
    EXPECT_THAT(command.Reports(), IsEmpty());
}

TEST_F(TransferTest, NamesArriveExactly) {
    std::vector<std::string> names = {"über café.mp4", "日本語 ファイル.mov", "a#b%c%41;type=a.mp4", "dots..mp4",
                                      "plus+and=&.mp4"};
    if (kLocalNamesTakeAnyCharacter) names.insert(names.end(), {"a#b?c%41;type=a.mp4", "back\\slash.mp4"});
    for (const std::string& name : names) command.AddFile(LocalFile(name, "bytes of " + name));

    EXPECT_EQ(command.Command().Execute(), V_OK);

    EXPECT_THAT(command.Reports(), IsEmpty());
    EXPECT_EQ(StoredPaths(), names);
    for (const std::string& name : names)
        EXPECT_EQ(ReadFileBytes(server.Root() / fs::u8path(name)), "bytes of " + name) << name;
}

// A local path is read with either separator where the platform takes both: on Windows
// C:\out\a.mp4, C:/out/a.mp4 and C:\out/a.mp4 name one file, which goes up under its name
// alone, and a folder written with slashes (and one at its end) goes up under its own
// name. On POSIX a slash is the one separator, and these spellings are the native ones.
TEST_F(TransferTest, LocalPathsWrittenWithSlashesAreUploadedUnderTheirNames) {
    fs::create_directories(local.Path() / "sub" / "folder");
    const fs::path slashed = LocalFile("slashed.mp4", "slashes only");
    LocalFile("sub/mixed.mp4", "both separators");
    LocalFile("sub/folder/inside.mp4", "in a folder");
    command.AddFile(slashed.generic_u16string());
    command.AddFile((local.Path() / "sub").u16string() + u"/mixed.mp4");
    command.AddFile((local.Path() / "sub" / "folder").generic_u16string() + u"/");

    EXPECT_EQ(command.Command().Execute(), V_OK);

    EXPECT_THAT(command.Reports(), IsEmpty());
    EXPECT_THAT(StoredPaths(), ElementsAre("slashed.mp4", "mixed.mp4", "folder/inside.mp4"));
    EXPECT_EQ(ReadFileBytes(server.Root() / "slashed.mp4"), "slashes only");
    EXPECT_EQ(ReadFileBytes(server.Root() / "mixed.mp4"), "both separators");
    EXPECT_EQ(ReadFileBytes(server.Root() / "folder" / "inside.mp4"), "in a folder");
}

// A user and a password beyond ASCII, and beyond any one code page (Latin, Cyrillic and
// Japanese in one), go out as their UTF-8 bytes on every platform, which is what the server
// reads; no character the system's code page lacks becomes a '?'.
TEST(CredentialsTest, UserAndPasswordBeyondAsciiLogInAsTheirUtf8Bytes) {
    VFtpTestServer::Options options;
    options.user = "encöder-кодер";
    options.password = "pässwörd-пароль-日本";
    VFtpTestServer server(options);
    VScratchDirectory local{"ftp-local"};
    VCommandUnderTest command;
    VTransferSettings settings;
    settings.port = server.Port();
    settings.user = U16(options.user);
    settings.password = U16(options.password);
    command.Apply(settings);
    WriteFileBytes(local.Path() / "a.mp4", "encoded");
    command.AddFile(local.Path() / "a.mp4");

    EXPECT_EQ(command.Command().Execute(), V_OK);

    EXPECT_THAT(command.Reports(), IsEmpty());
    EXPECT_EQ(ReadFileBytes(server.Root() / "a.mp4"), "encoded");
    const auto users = server.CommandsNamed("USER");
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].Argument(), options.user);
}

TEST_F(TransferTest, IPv6LiteralServer) {
    if (server.Port6() == 0) GTEST_SKIP() << "no ::1 on this machine";
    if (RunningUnderWine()) GTEST_SKIP() << "wine's WinINet resolves no IPv6 literal (12007)";
    settings.server = u"::1";
    settings.port = server.Port6();
    command.Apply(settings);
    command.AddFile(LocalFile("six.mp4", "over IPv6"));

    EXPECT_EQ(command.Command().Execute(), V_OK);

    EXPECT_THAT(command.Reports(), IsEmpty());
    EXPECT_EQ(ReadFileBytes(server.Root() / "six.mp4"), "over IPv6");
}

TEST_F(TransferTest, LocalFileThatCannotBeOpenedReportsFileNotFound) {
    // The file is never created. Adding it is still accepted here, and the failure appears only in
    // Execute, before any STOR is sent.
    command.AddFile(local.Path() / "missing.mp4");

    EXPECT_EQ(command.Command().Execute(), V_E_FTP);

    ASSERT_EQ(command.Reports().size(), 1u);
    EXPECT_EQ(Utf8(command.Reports()[0].text), UploadFailureText(VFtpError::kFileNotFound));
    EXPECT_THAT(StoredPaths(), IsEmpty());
}

// A connection that cannot be made: one report, no upload attempt, the state as it was.
struct ConnectionFailureCase {
    const char* name;
    enum { WrongPassword, RefusedLogin, RefusedConnection, NeverGreets } kind;
    // What the client says went wrong: a silent server is given up by the shortened
    // connect timeout, not by the default one or by a hang.
    std::uint32_t cause;
};

class ConnectionFailureTest : public TransferTest, public ::testing::WithParamInterface<ConnectionFailureCase> {};

TEST_P(ConnectionFailureTest, ReportsOnceAndUploadsNothing) {
    // Lives until the end of the test, so the port stays closed to others while Execute tries it.
    const VRefusingPort refusing;
    switch (GetParam().kind) {
    case ConnectionFailureCase::WrongPassword:
        settings.password = u"not-the-password";
        break;
    case ConnectionFailureCase::RefusedLogin:
        server.SetSwitches(R"({"refuse_login": true})");
        break;
    case ConnectionFailureCase::RefusedConnection:
        settings.port = refusing.Port();
        break;
    case ConnectionFailureCase::NeverGreets:
        server.SetSwitches(R"({"no_greet": true})");
        break;
    }
    command.Apply(settings);
    command.AddFile(LocalFile("a.mp4", "data"));
    // Needed for NeverGreets, where the client can only wait for a greeting until its connect
    // timeout ends.
    const VScopedTimeouts timeouts(kShortenedTimeout);

    // Starts right before the run. Take puts the real output back before the checks, so that their
    // failure messages are not swallowed.
    VCapturedOutput output;
    EXPECT_EQ(command.Command().Execute(), V_E_FTP);
    // Read at once, before anything else can use the shared client and replace its last error.
    const std::uint32_t cause = VPlatformFtpClient().LastError();
    const std::string printed = output.Take();

    EXPECT_EQ(cause, GetParam().cause);
    // The password shows nowhere: not in a report, not in anything the process printed.
    const std::string password = Utf8(UTF16String(settings.password.c_str()));
    // The text searched for is the one this case logged in with, so WrongPassword looks for the
    // wrong password and not for the server's.
    EXPECT_EQ(printed.find(password), std::string::npos) << printed;
    const auto reports = command.Reports();
    for (const auto& report : reports) EXPECT_EQ(Utf8(report.text).find(password), std::string::npos);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, V_E_FTP);
    EXPECT_EQ(Utf8(reports[0].text), kConnectionFailureText);
    EXPECT_THAT(StoredPaths(), IsEmpty());
    // No connection was ever made, so the state is still ready and not disconnected.
    EXPECT_EQ(command.State(), kCommandStateReady);
    EXPECT_TRUE(fs::exists(local.Path() / "a.mp4"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ConnectionFailureTest,
    ::testing::Values(
        ConnectionFailureCase{"WrongPassword", ConnectionFailureCase::WrongPassword, VFtpError::kLoginFailure},
        ConnectionFailureCase{"RefusedLogin", ConnectionFailureCase::RefusedLogin, VFtpError::kLoginFailure},
        ConnectionFailureCase{"RefusedConnection", ConnectionFailureCase::RefusedConnection, VFtpError::kCannotConnect},
        ConnectionFailureCase{"NeverGreets", ConnectionFailureCase::NeverGreets, VFtpError::kTimeout}),
    [](const auto& info) { return std::string(info.param.name); });

// A server that stops answering, or stops reading the data: each stall is one failed
// attempt, bounded by the (shortened) timeouts; the retry logs in again.
TEST_F(TransferTest, ServerThatStopsAnsweringCountsAsFailedAttempts) {
    // One retry makes two attempts, and each waits out the reply timeout of five seconds, so this
    // test takes about ten.
    settings.retries = 1;
    command.Apply(settings);
    server.SetSwitches(R"({"mute": ["STOR"]})");
    command.AddFile(LocalFile("a.mp4", "data"));
    const VScopedTimeouts timeouts(kShortenedTimeout);

    EXPECT_EQ(command.Command().Execute(), V_E_FTP);

    EXPECT_EQ(server.CommandsNamed("STOR").size(), 2u);
    // Two logins for two STORs: after a timeout the old control connection is not used again,
    // unlike after a plain refusal.
    EXPECT_EQ(server.CommandsNamed("USER").size(), 2u);
    ASSERT_EQ(command.Reports().size(), 1u);
    EXPECT_EQ(Utf8(command.Reports()[0].text), UploadFailureText(VFtpError::kTimeout));
}

TEST_F(TransferTest, StalledDataTransferFails) {
    server.SetSwitches(R"({"stall_data": true})");
    // Larger than the loopback socket buffers, so that the sender really stalls.
    const fs::path big = local.Path() / "big.mp4";
    // The file is created empty and then extended to 64 MiB, which fills it with zeros without
    // building that much data in memory.
    WriteFileBytes(big, "");
    fs::resize_file(big, 64 << 20);
    command.AddFile(big);
    const VScopedTimeouts timeouts(kShortenedTimeout);

    // Retries are left at zero, so a single stall ends the run, and the stall timeout bounds the
    // wait.
    EXPECT_EQ(command.Command().Execute(), V_E_FTP);

    ASSERT_EQ(command.Reports().size(), 1u);
    EXPECT_EQ(Utf8(command.Reports()[0].text), UploadFailureText(VFtpError::kTimeout));
}

}  // namespace
}  // namespace Marigold::Testing
