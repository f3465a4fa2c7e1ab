// Retries against the real server when a store goes wrong in its data: a dropped data
// connection is continued from what the server holds (or sent again whole when the server
// will not restart), a server that answers 226 for a part of the file is caught by the
// size check, and a server without SIZE is uploaded to unchecked.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "../transfer/TransferFixture.h"

namespace Marigold::Testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// True when both files hold the same bytes, read a chunk at a time.
::testing::AssertionResult SameBytes(const fs::path& expected, const fs::path& actual) {
    std::ifstream a(expected, std::ios::binary);
    std::ifstream b(actual, std::ios::binary);
    if (!a || !b) return ::testing::AssertionFailure() << "cannot read " << (a ? actual : expected);
    std::vector<char> left(1 << 20), right(1 << 20);
    std::uint64_t offset = 0;
    for (;;) {
        a.read(left.data(), static_cast<std::streamsize>(left.size()));
        b.read(right.data(), static_cast<std::streamsize>(right.size()));
        if (a.gcount() != b.gcount() || !std::equal(left.begin(), left.begin() + a.gcount(), right.begin()))
            return ::testing::AssertionFailure() << "the files differ within the MiB at byte " << offset;
        if (a.gcount() == 0) return ::testing::AssertionSuccess();
        offset += static_cast<std::uint64_t>(a.gcount());
    }
}

class ResumeTest : public TransferTest {
protected:
    void Retries(std::int32_t retries) {
        settings.retries = retries;
        command.Apply(settings);
    }

    // A sparse file of size bytes with 64 KiB of its own bytes at every 64 MiB and at its
    // end, so that a part sent to the wrong place shows.
    fs::path MarkedSparseFile(const std::string& name, std::uint64_t size) {
        const fs::path path = local.Path() / name;
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(file, 0);
        EXPECT_EQ(::ftruncate(file, static_cast<off_t>(size)), 0);
        const std::size_t mark = 64 << 10;
        unsigned seed = 1;
        for (std::uint64_t at = 0; at + mark <= size; at += 64ull << 20) {
            const std::string bytes = Pattern(mark, seed++);
            EXPECT_EQ(::pwrite(file, bytes.data(), mark, static_cast<off_t>(at)), static_cast<ssize_t>(mark));
        }
        const std::string last = Pattern(mark, seed);
        EXPECT_EQ(::pwrite(file, last.data(), mark, static_cast<off_t>(size - mark)), static_cast<ssize_t>(mark));
        ::close(file);
        return path;
    }

    std::uint64_t BytesReceived(std::size_t transfers) const {
        std::uint64_t total = 0;
        for (const VLoggedTransfer& transfer : server.TransfersOnceThereAre(transfers)) total += transfer.bytes;
        return total;
    }

    const VScopedTimeouts timeouts{std::chrono::seconds(20)};
};

struct DropCase {
    const char* name;
    double dropAt;  // the part of the file after which the first data connection is reset
    bool refuseRest;
    bool refuseFeat = false;  // no feature list: REST is tried, and refused with refuseRest
};

class DroppedLargeFileTest : public ResumeTest, public ::testing::WithParamInterface<DropCase> {};

// 1 GiB, the first data connection reset part way: one retry makes the server's copy
// identical. Where the server restarts, the retry sends only the rest.
TEST_P(DroppedLargeFileTest, RetryMakesTheServersCopyIdentical) {
    const DropCase& param = GetParam();
    constexpr std::uint64_t kSize = 1ull << 30;
    const auto dropAfter = static_cast<std::uint64_t>(kSize * param.dropAt);
    Retries(1);
    server.SetSwitches(std::string(R"({"sparse": true, "drop_data": {"count": 1, "after": )") +
                       std::to_string(dropAfter) + "}" + (param.refuseRest ? R"(, "refuse_rest": true)" : "") +
                       (param.refuseFeat ? R"(, "refuse_feat": true})" : "}"));
    const fs::path file = MarkedSparseFile("large.mp4", kSize);
    command.AddFile(file);

    EXPECT_EQ(command.Command().Execute(), V_OK);

    EXPECT_THAT(command.Reports(), IsEmpty());
    EXPECT_TRUE(SameBytes(file, server.Root() / "large.mp4"));
    const auto transfers = server.TransfersOnceThereAre(2);
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_FALSE(transfers[0].complete);
    EXPECT_GE(transfers[0].bytes, dropAfter);
    EXPECT_TRUE(transfers[1].complete);
    const auto rests = server.CommandsNamed("REST");
    if (param.refuseRest && param.refuseFeat) {
        // Tried, refused before any data, and the same attempt sends the file whole.
        ASSERT_EQ(rests.size(), 1u);
        EXPECT_EQ(rests[0].Argument(), std::to_string(transfers[0].bytes));
        EXPECT_EQ(transfers[1].bytes, kSize);
    } else if (param.refuseRest) {
        EXPECT_THAT(rests, IsEmpty()) << "a server without REST STREAM is not asked to restart";
        EXPECT_EQ(transfers[1].bytes, kSize);
    } else {
        ASSERT_EQ(rests.size(), 1u);
        EXPECT_EQ(rests[0].Argument(), std::to_string(transfers[0].bytes));
        EXPECT_EQ(transfers[1].bytes, kSize - transfers[0].bytes);
        EXPECT_LE(BytesReceived(2), kSize * 16 / 10);
    }
    std::printf("%s: the server received %.2f GiB in all\n", param.name, BytesReceived(2) / double(1ull << 30));
}

INSTANTIATE_TEST_SUITE_P(Cases, DroppedLargeFileTest,
                         ::testing::Values(DropCase{"HalfWay", 0.5, false}, DropCase{"NineTenths", 0.9, false},
                                           DropCase{"HalfWayWithoutRest", 0.5, true},
                                           DropCase{"HalfWayRestRefused", 0.5, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The server keeps the first 1,000 bytes of a 50,000-byte file and still says 226.
TEST_F(ResumeTest, ShortStoreAnswered226IsCaughtAndRetried) {
    const std::string content = Pattern(50000, 7);
    struct Case {
        std::int32_t retries;
        VResult result;
    };
    for (const Case c : {Case{0, V_E_FTP}, Case{1, V_OK}}) {
        SCOPED_TRACE(c.retries);
        const std::string name = "short-" + std::to_string(c.retries) + ".mp4";
        // The case's number makes the switches new, so the server counts afresh.
        server.SetSwitches(R"({"early_226": {"count": 1, "after": 1000}, "case": )" + std::to_string(c.retries) + "}");
        VTransferSettings to = settings;
        to.retries = c.retries;
        VCommandUnderTest run;
        run.Apply(to);
        run.AddFile(LocalFile(name, content));

        EXPECT_EQ(run.Command().Execute(), c.result);

        if (c.result == V_OK) {
            EXPECT_THAT(run.Reports(), IsEmpty());
            EXPECT_EQ(ReadFileBytes(server.Root() / name), content);
            // What had arrived stays; the retry sends the rest.
            const auto rests = server.CommandsNamed("REST");
            ASSERT_EQ(rests.size(), 1u);
            EXPECT_EQ(rests[0].Argument(), "1000");
        } else {
            const auto reports = run.Reports();
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(Utf8(reports[0].text), UploadFailureText(VFtpError::kSizeMismatch));
            EXPECT_EQ(ReadFileBytes(server.Root() / name).size(), 1000u);
        }
    }
}

// A server that does not answer SIZE: the files go as before, unchecked, SIZE is asked
// once in the run, and a retry after a drop sends the file whole again.
TEST_F(ResumeTest, ServerWithoutSizeIsUploadedToUnchecked) {
    for (const int refusal : {502, 500, 550}) {
        SCOPED_TRACE(refusal);
        VFtpTestServer plain;
        VTransferSettings to = settings;
        to.port = plain.Port();
        to.retries = 1;
        plain.SetSwitches(R"({"refuse_size": )" + std::to_string(refusal) +
                          R"(, "drop_data": {"count": 1, "after": 65536}})");
        const std::string first = Pattern(1 << 20, 1), second = Pattern(3000, 2);
        VCommandUnderTest run;
        run.Apply(to);
        run.AddFile(LocalFile("one.mp4", first));
        run.AddFile(LocalFile("two.mp4", second));

        EXPECT_EQ(run.Command().Execute(), V_OK);

        EXPECT_THAT(run.Reports(), IsEmpty());
        EXPECT_EQ(ReadFileBytes(plain.Root() / "one.mp4"), first);
        EXPECT_EQ(ReadFileBytes(plain.Root() / "two.mp4"), second);
        EXPECT_EQ(plain.CommandsNamed("SIZE").size(), 1u);
        EXPECT_THAT(plain.CommandsNamed("REST"), IsEmpty());
        const auto transfers = plain.TransfersOnceThereAre(3);
        ASSERT_EQ(transfers.size(), 3u);
        EXPECT_EQ(transfers[1].bytes, first.size()) << "the retry sends the file whole";
    }
}

// A file that existed on the server before the run is replaced, never continued, even
// when the first attempt is refused before any data.
TEST_F(ResumeTest, RemoteFileFromBeforeTheRunIsReplaced) {
    Retries(1);
    const std::string content = Pattern(20000, 3);
    WriteFileBytes(server.Root() / "old.mp4", content.substr(0, 5000));
    server.SetSwitches(R"({"refuse_stor": {"count": 1, "code": 451}})");
    command.AddFile(LocalFile("old.mp4", content));

    EXPECT_EQ(command.Command().Execute(), V_OK);

    EXPECT_EQ(ReadFileBytes(server.Root() / "old.mp4"), content);
    EXPECT_THAT(server.CommandsNamed("REST"), IsEmpty());
    EXPECT_THAT(StoredPaths(), ElementsAre("old.mp4", "old.mp4"));
}

}  // namespace
}  // namespace Marigold::Testing
