// Retries against the real server when a store goes wrong in its data: a dropped data
// connection is continued from what the server holds (or sent again whole when the server
// will not restart), a server that answers 226 for a part of the file is caught by the
// size check, and a server without SIZE is uploaded to unchecked.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>

#include "support/RecordingTransferEvents.h"
#include "support/integration/TransferFixture.h"

namespace Marigold::Testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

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

// The server keeps the first 1,000 bytes of a file and still says 226. A file large enough
// to be resumed goes on from there; a smaller one is sent whole again.
TEST_F(ResumeTest, ShortStoreAnswered226IsCaughtAndRetried) {
    const std::string small = Pattern(50000, 7);
    const std::string large = Pattern(CVFTP_Win::kResumeFromBytes + 50000, 8);
    struct Case {
        std::int32_t retries;
        VResult result;
        const std::string& content;
        bool resumed;
    };
    for (const Case c : {Case{0, V_E_FTP, small, false}, Case{1, V_OK, small, false}, Case{1, V_OK, large, true}}) {
        SCOPED_TRACE(std::to_string(c.retries) + (c.resumed ? ", large" : ", small"));
        const std::string& content = c.content;
        const std::string name = "short-" + std::to_string(c.retries) + (c.resumed ? "-large" : "") + ".mp4";
        const std::size_t restsBefore = server.CommandsNamed("REST").size();
        // The case's name makes the switches new, so the server counts afresh.
        server.SetSwitches(R"({"early_226": {"count": 1, "after": 1000}, "case": ")" + name + "\"}");
        VTransferSettings to = settings;
        to.retries = c.retries;
        VCommandUnderTest run;
        run.Apply(to);
        run.AddFile(LocalFile(name, content));

        EXPECT_EQ(run.Command().Execute(), c.result);

        if (c.result == V_OK) {
            EXPECT_THAT(run.Reports(), IsEmpty());
            EXPECT_EQ(ReadFileBytes(server.Root() / name), content);
            // What had arrived stays and the retry sends the rest, or the file goes whole.
            const auto rests = server.CommandsNamed("REST");
            ASSERT_EQ(rests.size(), restsBefore + (c.resumed ? 1 : 0));
            if (c.resumed) {
                EXPECT_EQ(rests.back().Argument(), "1000");
            }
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

// A server that keeps the old file when a store is aborted (it writes a new one beside it
// and puts it in place only when whole): after a drop, what it holds is its old file, of
// whatever size, and the retry sends the whole file. Only a part that can be this run's
// alone (more than the server held before the first attempt, no more than this run sent)
// is continued. Whichever the case, the server's file ends byte-identical to the local one.
TEST_F(ResumeTest, OnlyAPartThisRunSentIsContinued) {
    constexpr std::uint64_t kSize = CVFTP_Win::kResumeFromBytes + (1 << 20);
    constexpr std::uint64_t kDropAfter = 2 << 20;
    const struct {
        const char* label;
        std::optional<std::uint64_t> oldSize;  // the server's file before the run; none: no file
        bool keepOnAbort;
        bool resumed;
    } cases[] = {
        {"the old file, kept by the server", 300000, true, false},
        {"an old file larger than the new one, kept", kSize + (1 << 20), true, false},
        {"no old file, none left by the aborted store", std::nullopt, true, false},
        {"an old file, cut by the server's store", 300000, false, true},
        {"no old file", std::nullopt, false, true},
    };
    Retries(1);
    const std::string content = Pattern(kSize, 11);
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = "kept-" + std::to_string(number++) + ".mp4";
        if (c.oldSize) WriteFileBytes(server.Root() / name, Pattern(*c.oldSize, 12));
        server.SetSwitches(std::string(R"({"drop_data": {"count": 1, "after": )") + std::to_string(kDropAfter) +
                           R"(}, "keep_on_abort": )" + (c.keepOnAbort ? "true" : "false") + R"(, "case": ")" + name +
                           "\"}");
        const std::size_t restsBefore = server.CommandsNamed("REST").size();
        VCommandUnderTest run;
        VTransferSettings to = settings;
        to.retries = 1;
        run.Apply(to);
        run.AddFile(LocalFile(name, content));

        EXPECT_EQ(run.Command().Execute(), V_OK);

        EXPECT_THAT(run.Reports(), IsEmpty());
        EXPECT_TRUE(SameBytes(local.Path() / name, server.Root() / name));
        EXPECT_EQ(server.CommandsNamed("REST").size() - restsBefore, c.resumed ? 1u : 0u);
    }
}

// The local file is cut short between the attempts, below the part the server holds: the
// retry cannot go on from there and sends the file whole, and the host hears exactly that,
// never that it goes on from a byte.
TEST_F(ResumeTest, AFileThatShrankIsSentWholeAndSaidSo) {
    // Cuts the file when its first attempt has failed, as the events arrive on the thread
    // that runs the transfer.
    struct ShrinkingEvents : RecordingEvents {
        std::filesystem::path file;
        VResult OnTransferEvent(const VTransferEvent* e) override {
            if (e->kind == kTransferAttemptFailed) std::filesystem::resize_file(file, 1 << 20);
            return RecordingEvents::OnTransferEvent(e);
        }
    } events;
    Retries(1);
    const std::string content = Pattern(CVFTP_Win::kResumeFromBytes + (1 << 20), 13);
    events.file = LocalFile("shrinks.mp4", content);
    server.SetSwitches(R"({"drop_data": {"count": 1, "after": 4194304}})");
    command.Services().SetTransferEvents(&events);
    command.AddFile(events.file);

    EXPECT_EQ(command.Command().Execute(), V_OK);

    command.Services().SetTransferEvents(nullptr);
    EXPECT_EQ(ReadFileBytes(server.Root() / "shrinks.mp4"), content.substr(0, 1 << 20));
    EXPECT_THAT(server.CommandsNamed("REST"), IsEmpty());
    EXPECT_THAT(events.lines, Not(Contains(StartsWith("resumed "))));
    EXPECT_THAT(events.lines, Contains(StartsWith("from start " + std::to_string(kFromStartLocalShorter) + " ")));
}

}  // namespace
}  // namespace Marigold::Testing
