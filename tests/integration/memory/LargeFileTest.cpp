// A file over 4 GiB goes whole, streamed from disk: the process's peak memory grows by a
// few megabytes at most. The file is sparse and the server counts the bytes instead of
// storing them, so the test needs neither 5 GiB of disk nor of memory.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "support/integration/TransferFixture.h"

namespace Marigold::Testing {
namespace {

namespace fs = std::filesystem;

// The process's peak resident size, from /proc/self/status, in KiB.
long PeakResidentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Lets the peak start again from the current resident size.
bool ResetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return static_cast<bool>(clear.flush());
}

TEST_F(TransferTest, SparseFiveGiBFileUploadsWholeWithBoundedMemory) {
    constexpr std::uint64_t kSize = 5ull << 30;
    const std::string tail = "the-last-16-byte";  // the server reports the last 16 bytes
    const fs::path path = local.Path() / "five.mp4";
    {
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(file, 0);
        ASSERT_EQ(::ftruncate(file, static_cast<off_t>(kSize)), 0);
        ASSERT_EQ(::pwrite(file, tail.data(), tail.size(), static_cast<off_t>(kSize - tail.size())),
                  static_cast<ssize_t>(tail.size()));
        ::close(file);
    }
    server.SetSwitches(R"({"discard": true})");
    command.AddFile(path);

    ASSERT_TRUE(ResetPeakResident());
    const long before = PeakResidentKiB();
    const auto start = std::chrono::steady_clock::now();
    const VResult result = command.Command().Execute();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long growth = PeakResidentKiB() - before;

    EXPECT_EQ(result, V_OK);
    EXPECT_TRUE(command.Reports().empty());
    const auto transfers = server.TransfersOnceThereAre(1);
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_TRUE(transfers[0].complete);
    EXPECT_EQ(transfers[0].bytes, kSize);
    EXPECT_EQ(transfers[0].tailHex, "7468652d6c6173742d31362d62797465");
    EXPECT_LT(growth, 64 * 1024) << "peak memory grew by " << growth << " KiB";
    // Measured, not asserted: the time depends on the machine.
    RecordProperty("peak_growth_kib", std::to_string(growth));
    RecordProperty("seconds", std::to_string(seconds));
    std::printf("5 GiB upload: peak resident growth %ld KiB, %.1f s (%.0f MiB/s)\n", growth, seconds,
                kSize / seconds / (1 << 20));
}

}  // namespace
}  // namespace Marigold::Testing
