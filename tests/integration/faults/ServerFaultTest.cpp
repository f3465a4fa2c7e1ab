// Runs that meet a fault on the server's side: the server process killed in the middle of
// a file, a data connection that is reset on every attempt, a server whose disk is full.
// Each ends with one upload-failure report, V_E_FTP, the connection closed (state 4) and
// none of the files after the failing one attempted; none waits longer than the shortened
// timeouts allow.
#include <gmock/gmock.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/integration/TransferFixture.h"

namespace Marigold::Testing {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

using Clock = std::chrono::steady_clock;

class ServerFaultTest : public TransferTest {
protected:
    // A file of size bytes that costs no disk: the client still reads and sends every byte.
    fs::path SparseFile(const std::string& name, std::uintmax_t size) {
        const fs::path path = local.Path() / name;
        WriteFileBytes(path, "");
        fs::resize_file(path, size);
        return path;
    }

    void Retries(std::int32_t retries) {
        settings.retries = retries;
        command.Apply(settings);
    }

    // The one report of a failed run, as text; fails the test when there is not exactly one.
    std::string OnlyReport() {
        const auto reports = command.Reports();
        EXPECT_EQ(reports.size(), 1u);
        if (reports.empty()) return {};
        EXPECT_EQ(reports[0].code, V_E_FTP);
        return Utf8(reports[0].text);
    }

    const VScopedTimeouts timeouts{kShortenedTimeout};
};

// The server stops reading the first file's data, so the run is certainly inside that
// file's transfer when the server is killed; the retry then finds nobody listening.
TEST_F(ServerFaultTest, ServerKilledDuringTheFirstFileEndsTheRunWithOneReport) {
    Retries(2);
    server.SetSwitches(R"({"stall_data": true})");
    // Larger than the loopback socket buffers, so that the sender is blocked in the
    // transfer rather than done with it.
    const fs::path files[] = {SparseFile("a.mp4", 64 << 20), SparseFile("b.mp4", 64 << 20),
                              SparseFile("c.mp4", 64 << 20)};
    for (const fs::path& file : files) command.AddFile(file);

    std::atomic<bool> killed{false};
    std::thread killer([&] {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (server.CommandsNamed("STOR").empty() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Well inside the time the client allows a stalled transfer.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        killed = ::kill(server.Pid(), SIGKILL) == 0;
    });
    const VResult result = command.Command().Execute();
    killer.join();

    ASSERT_TRUE(killed);
    EXPECT_EQ(result, V_E_FTP);
    // The last attempt's error is shown: the retry's connection was refused, so the dead
    // server was noticed at once and not by a timeout.
    EXPECT_EQ(OnlyReport(), UploadFailureText(VFtpError::kCannotConnect));
    EXPECT_EQ(command.State(), kCommandStateDisconnected);
    EXPECT_THAT(StoredPaths(), ElementsAre("a.mp4")) << "b and c are never attempted";
    for (const fs::path& file : files) EXPECT_TRUE(fs::exists(file));
}

// The data connection is reset after 64 KiB on every attempt: each is one STOR on the
// server, retries r give exactly r + 1 of them, and the report comes once, at the end.
class DroppedDataTest : public ServerFaultTest, public ::testing::WithParamInterface<int> {};

TEST_P(DroppedDataTest, EveryAttemptIsOneStorAndTheRunFailsOnce) {
    const int retries = GetParam();
    Retries(retries);
    server.SetSwitches(R"({"drop_data": {"count": 100, "after": 65536}})");
    command.AddFile(LocalFile("a.mp4", Pattern(1 << 20, 1)));
    command.AddFile(LocalFile("b.mp4", "never sent"));

    EXPECT_EQ(command.Command().Execute(), V_E_FTP);

    EXPECT_EQ(StoredPaths(), std::vector<std::string>(retries + 1, "a.mp4"));
    const auto transfers = server.TransfersOnceThereAre(retries + 1);
    EXPECT_EQ(transfers.size(), static_cast<std::size_t>(retries + 1));
    EXPECT_THAT(transfers, Each(Field(&VLoggedTransfer::complete, false)));
    // Which side of the race the client sees first decides the code: the server's 426
    // reply, or the lost data connection itself, reset or aborted.
    EXPECT_THAT(OnlyReport(), AnyOf(UploadFailureText(426), UploadFailureText(VFtpError::kConnectionReset),
                                    UploadFailureText(VFtpError::kConnectionAborted)));
    EXPECT_EQ(command.State(), kCommandStateDisconnected);
    EXPECT_FALSE(fs::exists(server.Root() / "b.mp4"));
}

INSTANTIATE_TEST_SUITE_P(Retries, DroppedDataTest, ::testing::Values(0, 2, 5));

// The server takes the whole file and then answers 452: the code reaches the message,
// and retries are made as for any refusal, so space that comes back is used.
struct DiskFullCase {
    const char* name;
    int retries;
    const char* switches;
    bool succeeds;
};

class DiskFullTest : public ServerFaultTest, public ::testing::WithParamInterface<DiskFullCase> {};

TEST_P(DiskFullTest, ReplyAfterTheDataIsHonoured) {
    const DiskFullCase& param = GetParam();
    Retries(param.retries);
    server.SetSwitches(param.switches);
    const std::string content = Pattern(300000, 5);
    command.AddFile(LocalFile("a.mp4", content));
    command.AddFile(LocalFile("b.mp4", "second"));

    const VResult result = command.Command().Execute();

    const std::size_t attempts = static_cast<std::size_t>(param.retries) + 1;
    const auto transfers = server.TransfersOnceThereAre(attempts);
    ASSERT_GE(transfers.size(), attempts);
    for (std::size_t i = 0; i < attempts; ++i) {
        EXPECT_EQ(transfers[i].path, "/a.mp4");
        EXPECT_EQ(transfers[i].bytes, content.size()) << "attempt " << i << ": the data arrived whole";
    }
    EXPECT_EQ(command.State(), kCommandStateDisconnected);
    if (param.succeeds) {
        EXPECT_EQ(result, V_OK);
        EXPECT_THAT(command.Reports(), IsEmpty());
        EXPECT_THAT(StoredPaths(), ElementsAre("a.mp4", "a.mp4", "a.mp4", "b.mp4"));
        EXPECT_EQ(ReadFileBytes(server.Root() / "a.mp4"), content);
        EXPECT_EQ(ReadFileBytes(server.Root() / "b.mp4"), "second");
    } else {
        EXPECT_EQ(result, V_E_FTP);
        EXPECT_EQ(OnlyReport(), UploadFailureText(452));
        EXPECT_EQ(StoredPaths(), std::vector<std::string>(attempts, "a.mp4"));
        EXPECT_FALSE(fs::exists(server.Root() / "a.mp4")) << "a full disk keeps nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DiskFullTest,
                         ::testing::Values(DiskFullCase{"NoRetries", 0, R"({"disk_full": true})", false},
                                           DiskFullCase{"TwoRetriesAllFull", 2, R"({"disk_full": true})", false},
                                           DiskFullCase{"SpaceBackForTheThirdAttempt", 2,
                                                        R"({"disk_full": {"count": 2}})", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Marigold::Testing
