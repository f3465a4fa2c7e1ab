// POSIX only.
// The transfer's steps on a replaced FTP client: the remote paths, the attempts that the
// retries give, the failure message, the state values, the walk of the file list, and
// the trash, which only a file that was uploaded goes to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "FTP/settings/CVFTPSettings.h"
#include "FTP/transfer/CVFTP_Win.h"
#include "support/fakes/CommandOnFakeClient.h"
#include "support/fakes/FakeFtpClient.h"
#include "services/HostServices.h"

#include "support/ScratchDirectory.h"

namespace Marigold::Testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// GIO reads XDG_DATA_HOME once, so the trash of this test process is set before any test.
class TrashEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ::setenv("XDG_DATA_HOME", home_.Path().c_str(), 1); }
    static fs::path Files() { return fs::path(std::getenv("XDG_DATA_HOME")) / "Trash" / "files"; }

private:
    ScratchDirectory home_;
};
[[maybe_unused]] auto* const gTrash = ::testing::AddGlobalTestEnvironment(new TrashEnvironment);

class TransferStepsTest : public CommandOnFakeClient {
protected:
    TransferStepsTest() : CommandOnFakeClient(u"") {}

    void Add(const std::u16string& path) {
        ASSERT_EQ(command_->AddFile(kPostEncodeFileKindOutput, path.c_str()), V_OK);
    }

    fs::path LocalFile(const std::string& name) {
        const fs::path path = local_.Path() / name;
        std::ofstream(path) << name;
        return path;
    }

    ScratchDirectory local_;
};

TEST_F(TransferStepsTest, RemotePathsFromDirectoryAndLocalPath) {
    struct Case {
        const char* remoteDirectory;
        const char* localPath;
        const char* remotePath;
    };
    const Case cases[] = {
        {"up/", "/out/a.mp4", "up/a.mp4"},
        {"up", "/out/a.mp4", "up/a.mp4"},
        {"", "/out/a.mp4", "a.mp4"},
        {"up\\", "/out/a.mp4", "up\\/a.mp4"},  // only a slash ends the directory
        {"/", "/out/a.mp4", "/a.mp4"},
        {"up", "a.mp4", "up/a.mp4"},  // no separator: the whole path is the name
        // A backslash is an ordinary character of a POSIX file name.
        {"up", "C:\\out\\a.mp4", "up/C:\\out\\a.mp4"},
        {"up", "/out/dir/", "up/"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        settings_->SetRemoteDirectory(U16(c.remoteDirectory).c_str());
        const auto session = Session();

        EXPECT_EQ(command_->Upload(session.get(), U16(c.localPath).c_str(), false), V_OK);

        ASSERT_FALSE(client.puts.empty());
        EXPECT_EQ(client.puts.back().remote, c.remotePath) << c.remoteDirectory << " + " << c.localPath;
        EXPECT_EQ(client.puts.back().local, c.localPath);
        EXPECT_TRUE(client.puts.back().binary);
    }
}

TEST_F(TransferStepsTest, AttemptsFollowRetries) {
    struct Case {
        std::int32_t retries;
        int failuresBeforeSuccess;  // -1: every attempt fails
        std::size_t attempts;
        VResult result;
    };
    const Case cases[] = {
        {0, -1, 1, V_E_FTP},   {1, -1, 2, V_E_FTP},  {2, 2, 3, V_OK},           {2, 0, 1, V_OK},
        {20, -1, 21, V_E_FTP}, {-1, -1, 1, V_E_FTP}, {INT_MIN, -1, 1, V_E_FTP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "retries " << c.retries << ", failures " << c.failuresBeforeSuccess);
        client.calls.clear();
        client.puts.clear();
        client.putResults.clear();
        services_->ClearReports();
        settings_->SetRetries(c.retries);
        client.putSucceeds = c.failuresBeforeSuccess >= 0;
        for (int i = 0; i < c.failuresBeforeSuccess; ++i) client.putResults.push_back(false);
        const auto session = Session();

        EXPECT_EQ(command_->Upload(session.get(), u"/out/a.mp4", false), c.result);

        EXPECT_EQ(client.puts.size(), c.attempts);
        EXPECT_EQ(services_->Reports().size(), c.result == V_OK ? 0u : 1u);
    }
}

TEST_F(TransferStepsTest, RetriesAreReadAtEachComparison) {
    client.putSucceeds = false;
    client.onPut = [&](const FakeFtpClient::Put&) {
        if (client.puts.size() == 1) settings_->SetRetries(2);  // raised during the first attempt
    };
    Add(LocalFile("a.mp4").u16string());

    EXPECT_EQ(command_->Execute(), V_E_FTP);

    EXPECT_EQ(client.puts.size(), 3u);
}

TEST_F(TransferStepsTest, UploadFailureMessage) {
    struct Case {
        std::uint32_t code;
        bool translated;
        std::string text;
    };
    const Case cases[] = {
        {5, false, UploadFailure(5)},
        {0, false, UploadFailure(0)},
        {4294967295u, false, UploadFailure(4294967295u)},
        {12002, true, "Échec de l'envoi(code d'erreur:12002)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        services_->ClearReports();
        if (c.translated) {
            services_->SetTranslation("PostEncodeCmd_FTP_Err_Upload_Failure",
                                      UTF16String(U16("Échec de l'envoi").c_str()));
            services_->SetTranslation("PostEncodeCmd_FTP_Err_Errorcode", UTF16String(U16("code d'erreur").c_str()));
        }
        client.putSucceeds = false;
        client.putError = c.code;
        const auto session = Session();

        EXPECT_EQ(command_->Upload(session.get(), u"/out/a.mp4", false), V_E_FTP);

        const auto reports = services_->Reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].code, V_E_FTP);
        EXPECT_EQ(reports[0].severity, 2);
        EXPECT_EQ(Utf8Of(reports[0].text), c.text);
    }
}

TEST_F(TransferStepsTest, RunConnectsOnceWithTheSettingsAndClosesConnectionFirst) {
    settings_->SetPort(0x10015);  // the connection uses the low 16 bits: 21
    std::vector<std::uint32_t> statesDuringUpload;
    client.onPut = [&](const FakeFtpClient::Put&) { statesDuringUpload.push_back(State()); };
    Add(u"/out/a.mp4");
    Add(u"/out/b.mp4");
    EXPECT_EQ(State(), kCommandStateReady);

    EXPECT_EQ(command_->Execute(), V_OK);

    EXPECT_THAT(client.calls,
                ElementsAre("Open FTP Post Encode Task", "Connect ftp.example.test:21 user/password passive",
                            "Put a.mp4", "Put b.mp4", "Close connection", "Close internet"));
    EXPECT_THAT(statesDuringUpload, ElementsAre(kCommandStateConnected, kCommandStateConnected));
    EXPECT_EQ(State(), kCommandStateDisconnected);
    EXPECT_THAT(ReportTexts(), IsEmpty());
}

TEST_F(TransferStepsTest, ConnectionFailureReportsOnceAndLeavesTheState) {
    struct Case {
        bool openSucceeds;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {false, {"Open FTP Post Encode Task"}},
        {true, {"Open FTP Post Encode Task", "Connect ftp.example.test:21 user/password passive", "Close internet"}},
    };
    Add(u"/out/a.mp4");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.openSucceeds ? "connect fails" : "open fails");
        client.calls.clear();
        services_->ClearReports();
        client.openSucceeds = c.openSucceeds;
        client.connectSucceeds = false;

        EXPECT_EQ(command_->Execute(), V_E_FTP);

        EXPECT_EQ(client.calls, c.calls);
        const auto reports = services_->Reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].code, V_E_FTP);
        EXPECT_EQ(Utf8Of(reports[0].text), kConnectionFailure);
        EXPECT_EQ(State(), kCommandStateReady);
    }
}

TEST_F(TransferStepsTest, FailureStopsTheWalkAndOnlyUploadedFilesAreTrashed) {
    for (const bool moveToTrash : {true, false}) {
        SCOPED_TRACE(moveToTrash ? "trash flag set" : "trash flag clear");
        FakeFtpClient walk;
        VResult status = V_OK;
        CVFTP_Win* command = new CVFTP_Win(services_, status, walk);
        settings_->SetMoveToRecycleBin(moveToTrash ? 1 : 0);
        const std::string prefix = moveToTrash ? "t-" : "k-";
        const fs::path a = LocalFile(prefix + "a.mp4"), b = LocalFile(prefix + "b.mp4"),
                       c = LocalFile(prefix + "c.mp4");
        for (const fs::path& path : {a, b, c}) command->AddFile(kPostEncodeFileKindOutput, path.u16string().c_str());
        walk.putResults = {true, false};
        services_->ClearReports();

        EXPECT_EQ(command->Execute(), V_E_FTP);

        EXPECT_THAT(walk.calls, ElementsAre("Open FTP Post Encode Task", ::testing::StartsWith("Connect "),
                                            "Put " + prefix + "a.mp4", "Put " + prefix + "b.mp4", "Close connection",
                                            "Close internet"));
        EXPECT_THAT(ReportTexts(), ElementsAre(UploadFailure(5)));
        std::uint32_t state = 0;
        command->GetState(&state);
        EXPECT_EQ(state, kCommandStateDisconnected);
        EXPECT_EQ(fs::exists(a), !moveToTrash);
        EXPECT_EQ(fs::exists(TrashEnvironment::Files() / a.filename()), moveToTrash);
        EXPECT_TRUE(fs::exists(b)) << "a file whose upload failed stays";
        EXPECT_TRUE(fs::exists(c)) << "a file after the failure is neither uploaded nor moved";
        command->Release();
    }
}

TEST_F(TransferStepsTest, EmptyListConnectsAndDisconnects) {
    EXPECT_EQ(command_->Execute(), V_OK);

    EXPECT_THAT(client.calls, ElementsAre("Open FTP Post Encode Task", ::testing::StartsWith("Connect "),
                                          "Close connection", "Close internet"));
    EXPECT_EQ(State(), kCommandStateDisconnected);
    EXPECT_THAT(ReportTexts(), IsEmpty());
}

TEST_F(TransferStepsTest, NullSessionIsAPointerErrorWithoutReportOrStateChange) {
    EXPECT_EQ(command_->Upload(nullptr, u"/out/a.mp4", false), V_E_POINTER);
    EXPECT_EQ(command_->Disconnect(nullptr), V_E_POINTER);
    EXPECT_EQ(State(), kCommandStateReady);
    EXPECT_THAT(ReportTexts(), IsEmpty());
    EXPECT_THAT(client.calls, IsEmpty());
}

TEST_F(TransferStepsTest, SessionWithoutConnectionIsAnUploadFailure) {
    client.lastError = 6;
    VFTPSession session{VFtpHandle(client, new FakeFtpClient::Handle("internet")), VFtpHandle(), nullptr};

    EXPECT_EQ(command_->Upload(&session, u"/out/a.mp4", false), V_E_FTP);

    EXPECT_THAT(ReportTexts(), ElementsAre(UploadFailure(6)));
    EXPECT_TRUE(client.puts.empty());
}

}  // namespace
}  // namespace Marigold::Testing
