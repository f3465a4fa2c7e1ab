// POSIX only.
// The connection test on a replaced FTP client and the platform's temporary files: where
// the test file is written, what is uploaded and deleted, and each way the temporary
// directory or the file can be unusable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "FTP/settings/CVFTPSettings.h"
#include "FTP/transfer/CVFTP_Win.h"
#include "support/fakes/CommandOnFakeClient.h"
#include "support/fakes/FakeFtpClient.h"
#include "services/HostServices.h"

#include "support/FileBytes.h"
#include "support/RecordingTransferEvents.h"
#include "support/ScopedEnvironment.h"
#include "support/ScratchDirectory.h"

namespace Marigold::Testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

constexpr char kTestText[] = "This file is uploaded to test TUQ FTP functionality.";
constexpr char kVerifySuccess[] = "The connection has been successfully verified.";
constexpr char kVerifyFailure[] = "Unable to establish connection. Please check the settings.";

class ConnectionTestStepsTest : public CommandOnFakeClient {
protected:
    ConnectionTestStepsTest() : CommandOnFakeClient(u"incoming") {}

    std::vector<std::pair<VResult, std::string>> Reports() {
        std::vector<std::pair<VResult, std::string>> reports;
        for (const auto& report : services_->Reports()) reports.emplace_back(report.code, Utf8Of(report.text));
        return reports;
    }

    ScratchDirectory scratch_;
};

TEST_F(ConnectionTestStepsTest, SuccessUploadsTheTextDeletesBothCopiesAndReportsOnce) {
    for (const std::string suffix : {"", "/"}) {  // with or without a trailing separator
        SCOPED_TRACE("directory" + suffix);
        const ScopedEnvironment runtime("XDG_RUNTIME_DIR", scratch_.Path().string() + suffix);
        client.calls.clear();
        client.puts.clear();
        services_->ClearReports();
        std::string uploadedText;
        client.onPut = [&](const FakeFtpClient::Put& put) { uploadedText = ReadFileBytes(put.local); };

        EXPECT_TRUE(command_->TestConnection());

        const std::string local = (scratch_.Path() / "TUQFTPTestFile.text").string();
        ASSERT_EQ(client.puts.size(), 1u);
        EXPECT_EQ(client.puts[0].local, local);
        EXPECT_EQ(uploadedText, kTestText);
        EXPECT_EQ(uploadedText.size(), 52u);
        EXPECT_THAT(client.calls, ElementsAre("Open FTP Post Encode Task", ::testing::StartsWith("Connect "),
                                              "Put incoming/TUQFTPTestFile.text", "Delete incoming/TUQFTPTestFile.text",
                                              "Close connection", "Close internet"));
        EXPECT_FALSE(fs::exists(local));
        EXPECT_THAT(Reports(), ElementsAre(std::make_pair(V_OK, std::string(kVerifySuccess))));
        EXPECT_EQ(State(), kCommandStateDisconnected);
    }
}

TEST_F(ConnectionTestStepsTest, FailedUploadIsRetriedReportedOnceAndTheLocalFileStillGoes) {
    const ScopedEnvironment runtime("XDG_RUNTIME_DIR", scratch_.Path().string());
    settings_->SetRetries(2);
    client.putSucceeds = false;
    client.putError = 550;

    EXPECT_FALSE(command_->TestConnection());

    EXPECT_EQ(client.puts.size(), 3u);
    EXPECT_THAT(Reports(), ElementsAre(std::make_pair(
                               V_E_FTP, std::string("Unable to upload the file. Please check the settings/network "
                                                    "bandwidth(errorcode:550)."))));
    EXPECT_FALSE(fs::exists(scratch_.Path() / "TUQFTPTestFile.text"));
    EXPECT_EQ(client.calls.back(), "Close internet");
}

TEST_F(ConnectionTestStepsTest, ConnectionFailureReportsOnlyThatAndWritesNothing) {
    const ScopedEnvironment runtime("XDG_RUNTIME_DIR", scratch_.Path().string());
    client.connectSucceeds = false;

    EXPECT_FALSE(command_->TestConnection());

    EXPECT_THAT(Reports(),
                ElementsAre(std::make_pair(
                    V_E_FTP, std::string("Cannot connect to the remote server. Please check the settings."))));
    EXPECT_TRUE(fs::is_empty(scratch_.Path()));
    EXPECT_EQ(State(), kCommandStateReady);
}

// Each way the directory or the test file can be unusable: the verify-failure text as
// information (code 0), nothing uploaded, the connection closed, false; a host with the
// events service hears what was wrong with which folder.
TEST_F(ConnectionTestStepsTest, UnusableDirectoryOrFileReportsTheVerifyFailure) {
    const fs::path plainFile = scratch_.Path() / "plain-file";
    std::ofstream(plainFile) << "x";
    const fs::path realDirectory = scratch_.Path() / "real";
    fs::create_directory(realDirectory);
    const fs::path linkToDirectory = scratch_.Path() / "link";
    fs::create_directory_symlink(realDirectory, linkToDirectory);
    const fs::path linkedFileDirectory = scratch_.Path() / "linked-file";
    fs::create_directory(linkedFileDirectory);
    const fs::path target = scratch_.Path() / "target";
    std::ofstream(target) << "untouched";
    fs::create_symlink(target, linkedFileDirectory / "TUQFTPTestFile.text");

    ::chmod(realDirectory.c_str(), 0755);
    struct Case {
        const char* name;
        fs::path directory;
        VTestFolderProblem problem;
        std::uint32_t code;
    };
    std::vector<Case> cases = {
        {"a regular file", plainFile, kTestFolderNotPrivate, 0},
        {"a symbolic link to a directory", linkToDirectory, kTestFolderNotPrivate, 0},
        {"a directory that cannot be created", scratch_.Path() / "missing" / "child", kTestFolderNotMade, 3},
        {"a test file that is a symbolic link", linkedFileDirectory, kTestFolderNotPrivate, 0},
        {"a directory open to others", realDirectory, kTestFolderNotPrivate, 0},
    };
    const fs::path foreign = scratch_.Path() / "foreign";
    fs::create_directory(foreign);
    if (::geteuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0)
        cases.push_back({"a directory of another user", foreign, kTestFolderNotPrivate, 0});
    // A file the test cannot make in a private folder of the user's: as another user than
    // root, who may write anywhere, a folder without write permission.
    const fs::path closed = scratch_.Path() / "closed";
    fs::create_directory(closed);
    ::chmod(closed.c_str(), 0500);
    if (::geteuid() != 0) cases.push_back({"a folder the user may not write", closed, kTestFileNotMade, 5});

    RecordingEvents events;
    services_->SetTransferEvents(&events);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnvironment runtime("XDG_RUNTIME_DIR", c.directory.string());
        client.calls.clear();
        services_->ClearReports();
        events.lines.clear();

        EXPECT_FALSE(command_->TestConnection());

        EXPECT_THAT(Reports(), ElementsAre(std::make_pair(V_OK, std::string(kVerifyFailure))));
        EXPECT_THAT(events.lines, ::testing::Contains("test folder " + std::to_string(c.problem) + " " +
                                                      c.directory.string() + " code " + std::to_string(c.code)));
        EXPECT_THAT(client.calls, ElementsAre("Open FTP Post Encode Task", "SetObserver",
                                              ::testing::StartsWith("Connect "), "Close connection", "Close internet"));
        EXPECT_EQ(State(), kCommandStateDisconnected);
    }
    services_->SetTransferEvents(nullptr);
    EXPECT_EQ(ReadFileBytes(target.string()), "untouched");
    EXPECT_TRUE(fs::is_empty(realDirectory));
    EXPECT_TRUE(fs::is_empty(foreign));
}

TEST_F(ConnectionTestStepsTest, MissingDirectoryIsCreatedPrivate) {
    const fs::path directory = scratch_.Path() / "runtime";
    const ScopedEnvironment runtime("XDG_RUNTIME_DIR", directory.string());

    EXPECT_TRUE(command_->TestConnection());

    struct stat status {};
    ASSERT_EQ(::lstat(directory.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_empty(directory));
}

// Under a shared TMPDIR anyone may put something in the place of the user's directory
// first. Whatever it is, the test runs in a fresh directory of the user's own, which goes
// again when the test is done, and leaves the planted thing as it was; a test file an
// earlier test left behind is replaced.
TEST_F(ConnectionTestStepsTest, PlantedTemporaryDirectoryIsPassedBy) {
    const fs::path tmp = scratch_.Path() / "tmp";
    fs::create_directory(tmp);
    const ScopedEnvironment runtime("XDG_RUNTIME_DIR", std::nullopt);
    const ScopedEnvironment tmpdir("TMPDIR", tmp.string());
    const std::string own = "ftp-postencode-" + std::to_string(::geteuid());
    const fs::path usual = tmp / own;
    const fs::path elsewhere = scratch_.Path() / "elsewhere";
    fs::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);

    struct Case {
        const char* name;
        std::function<void()> plant;
        bool usualServes;
    };
    auto directory = [&](unsigned mode, unsigned uid) {
        fs::create_directory(usual);
        ASSERT_EQ(::chmod(usual.c_str(), mode), 0);
        ASSERT_EQ(::chown(usual.c_str(), uid, uid), 0);
    };
    const Case cases[] = {
        {"the user's private directory", [&] { directory(0700, ::geteuid()); }, true},
        {"a test file left behind",
         [&] {
             directory(0700, ::geteuid());
             std::ofstream(usual / "TUQFTPTestFile.text") << "old";
         },
         true},
        {"another user's directory open to all", [&] { directory(0777, 65534); }, false},
        {"another user's private directory", [&] { directory(0700, 65534); }, false},
        {"the user's directory open to others", [&] { directory(0755, ::geteuid()); }, false},
        {"a link to a private directory", [&] { fs::create_directory_symlink(elsewhere, usual); }, false},
        {"a file", [&] { std::ofstream(usual) << "x"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(usual);
        c.plant();
        services_->ClearReports();
        client.puts.clear();
        std::string uploadedText;
        struct stat status {};
        int statResult = -1;
        client.onPut = [&](const FakeFtpClient::Put& put) {
            uploadedText = ReadFileBytes(put.local);
            statResult = ::lstat(fs::path(put.local).parent_path().c_str(), &status);
        };

        EXPECT_TRUE(command_->TestConnection());

        ASSERT_EQ(client.puts.size(), 1u);
        EXPECT_EQ(uploadedText, kTestText);
        const fs::path used = fs::path(client.puts[0].local).parent_path();
        if (c.usualServes) {
            EXPECT_EQ(used, usual);
        } else {
            EXPECT_EQ(used.parent_path(), tmp);
            EXPECT_EQ(used.filename().string().rfind(own + "-", 0), 0u) << used;
            ASSERT_EQ(statResult, 0);
            EXPECT_TRUE(S_ISDIR(status.st_mode));
            EXPECT_EQ(status.st_mode & 07777, 0700u);
            EXPECT_EQ(status.st_uid, ::geteuid());
            EXPECT_FALSE(fs::exists(used)) << "the fresh directory goes with the test";
        }
        // Nothing of the test's is left beside what was planted.
        for (const auto& entry : fs::directory_iterator(tmp)) EXPECT_EQ(entry.path(), usual);
        EXPECT_FALSE(fs::exists(client.puts[0].local));
        if (fs::is_directory(usual) && !fs::is_symlink(usual) && !c.usualServes) {
            EXPECT_TRUE(fs::is_empty(usual));
        }
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(PosixTempFilesTest, TemporaryDirectoryIsTheUsersOwn) {
    const std::string own = "ftp-postencode-" + std::to_string(::geteuid());
    struct Case {
        std::optional<std::string> runtime;
        std::optional<std::string> tmpdir;
        std::string expected;
    };
    const Case cases[] = {
        {"/run/user/1000", "/var/tmp", "/run/user/1000"},
        {std::nullopt, "/var/tmp", "/var/tmp/" + own},
        {std::nullopt, "/var/tmp//", "/var/tmp/" + own},
        {std::nullopt, std::nullopt, "/tmp/" + own},
        {"", "relative", "/tmp/" + own},  // only absolute values are used
        {"relative/run", "/", "/" + own},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        const ScopedEnvironment runtime("XDG_RUNTIME_DIR", c.runtime);
        const ScopedEnvironment tmpdir("TMPDIR", c.tmpdir);
        UTF16String path;
        ASSERT_TRUE(VPlatformTempFiles().TemporaryDirectory(path));
        EXPECT_EQ(Utf8Of(path), c.expected);
    }
}

}  // namespace
}  // namespace Marigold::Testing
