// A local file that goes away between AddFile and Execute, as when another program
// cleans the encoder's output directory: the run stops at it with "file not found" (2).
#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "support/integration/TransferFixture.h"

namespace Marigold::Testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

using LocalFileFaultTest = TransferTest;

TEST_F(LocalFileFaultTest, FileDeletedAfterAddFileStopsTheRunWithFileNotFound) {
    settings.retries = 2;
    settings.moveToTrash = true;
    command.Apply(settings);
    const fs::path first = LocalFile("first.mp4", "uploaded before the gap");
    const fs::path gone = LocalFile("gone.mp4", "deleted before the run");
    const fs::path after = LocalFile("after.mp4", "never attempted");
    for (const fs::path& path : {first, gone, after}) command.AddFile(path);
    ASSERT_TRUE(fs::remove(gone));

    EXPECT_EQ(command.Command().Execute(), V_E_FTP);

    const auto reports = command.Reports();
    ASSERT_EQ(reports.size(), 1u) << "the retries of the missing file make no reports of their own";
    EXPECT_EQ(reports[0].code, V_E_FTP);
    EXPECT_EQ(Utf8(reports[0].text), UploadFailureText(VFtpError::kFileNotFound));
    // A file that cannot be opened never reaches the server, on any attempt.
    EXPECT_THAT(StoredPaths(), ElementsAre("first.mp4"));
    EXPECT_EQ(ReadFileBytes(server.Root() / "first.mp4"), "uploaded before the gap");
    EXPECT_FALSE(fs::exists(first)) << "the uploaded file went to the trash";
    EXPECT_TRUE(fs::exists(after)) << "the file after the failure is neither sent nor trashed";
    EXPECT_FALSE(fs::exists(server.Root() / "after.mp4"));
    EXPECT_EQ(command.State(), kCommandStateDisconnected);
}

// A file cut short while the upload waits for the server (another program rewriting the
// encoder's output): what reaches the server is not the whole file, so the upload must not
// count as done.
TEST_F(LocalFileFaultTest, FileThatShrinksDuringTheUploadIsNotASuccess) {
    command.Apply(settings);
    const fs::path file = LocalFile("shrinking.mp4", Pattern(200000, 9));
    command.AddFile(file);
    server.SetSwitches(R"({"delay": {"STOR": 1.0}})");
    std::thread cutter([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (server.CommandsNamed("STOR").empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fs::resize_file(file, 1000);
    });

    const VResult result = command.Command().Execute();
    cutter.join();

    EXPECT_EQ(result, V_E_FTP);
    const auto reports = command.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, V_E_FTP);
    EXPECT_EQ(Utf8(reports[0].text), UploadFailureText(VFtpError::kHandleEof)) << "the file ended before its size";
}

}  // namespace
}  // namespace Marigold::Testing
