// POSIX only.
// The steps around each store on a replaced FTP client: when a retry goes on from the part
// already on the server and when it starts again, how the stored size is checked, and
// that a server which cannot answer is not asked again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/fakes/CommandOnFakeClient.h"
#include "support/RecordingTransferEvents.h"

namespace Marigold::Testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

using Size = FakeFtpClient::SizeAnswer;

class ResumeAndVerifyStepsTest : public CommandOnFakeClient {
protected:
    ResumeAndVerifyStepsTest() : CommandOnFakeClient(u"up") {}

    // A session as Connect hands it out, with the reporter of the events service the test
    // offers (none when it offers none).
    std::unique_ptr<VFTPSession> Connected() {
        auto session = Session();
        session->reporter = std::make_unique<VTransferReporter>(services_);
        if (IVFtpObserver* observer = session->reporter->Observer()) client.observer = observer;
        return session;
    }
};

// A file large enough to be resumed; offsets and sizes below are counted from its start.
constexpr std::uint64_t kLarge = CVFTP_Win::kResumeFromBytes + 1000;
const Size kNoFile{std::nullopt, 550};

// A large file whose first store is cut short after 600 bytes went out; retries 1. What the
// server held before the first attempt is asked first, and a retry goes on only from a part
// that can be this run's alone.
TEST_F(ResumeAndVerifyStepsTest, RetryAfterAnInterruptedStoreGoesOnWhereTheServerAllows) {
    const std::vector<std::string> withRest = {"UTF8", "REST STREAM", "SIZE"};
    struct Case {
        const char* name;
        bool interrupted;                                  // the first store stopped in its data
        std::optional<std::vector<std::string>> features;  // none: FEAT refused
        std::vector<Size> sizes;                           // answers to SIZE, in order (before, after)
        bool refuseRestart;
        std::vector<std::string> calls;                         // after the first, failed store
        std::optional<std::uint32_t> fromStart = std::nullopt;  // why the retry sends the file whole
        std::uint64_t localSize = kLarge;
        bool clientRestarts = true;
        std::optional<std::uint64_t> shrinksTo = std::nullopt;  // the local file, after the first store
    };
    const std::string big = std::to_string(kLarge);
    const Case cases[] = {
        {"restart where the part ends",
         true,
         withRest,
         {kNoFile, {400}, {kLarge}},
         false,
         {"Feat", "Size up/a.mp4", "Put up/a.mp4 from 400", "Size up/a.mp4"}},
        {"no REST STREAM listed: no size asked, whole file",
         true,
         std::vector<std::string>{"SIZE"},
         {kNoFile, {kLarge}},
         false,
         {"Feat", "Put up/a.mp4", "Size up/a.mp4"},
         kFromStartCannotResume},
        {"no feature list: REST is tried",
         true,
         std::nullopt,
         {kNoFile, {400}, {kLarge}},
         false,
         {"Feat", "Size up/a.mp4", "Put up/a.mp4 from 400", "Size up/a.mp4"}},
        {"REST refused: whole file within the same attempt",
         true,
         std::nullopt,
         {kNoFile, {400}, {kLarge}},
         true,
         {"Feat", "Size up/a.mp4", "Put up/a.mp4 from 400", "Put up/a.mp4", "Size up/a.mp4"}},
        {"nothing on the server",
         true,
         withRest,
         {kNoFile, {0}, {kLarge}},
         false,
         {"Feat", "Size up/a.mp4", "Put up/a.mp4", "Size up/a.mp4"},
         kFromStartNotMoreThanBefore},
        {"more on the server than the run sent",
         true,
         withRest,
         {kNoFile, {601}, {kLarge}},
         false,
         {"Feat", "Size up/a.mp4", "Put up/a.mp4", "Size up/a.mp4"},
         kFromStartMoreThanSent},
        {"SIZE refused: whole file, and no check after it",
         true,
         withRest,
         {kNoFile, {std::nullopt, 502}},
         false,
         {"Feat", "Size up/a.mp4", "Put up/a.mp4"},
         kFromStartCannotResume},
        {"refused before any data: nothing to resume",
         false,
         withRest,
         {kNoFile, {kLarge}},
         false,
         {"Put up/a.mp4", "Size up/a.mp4"}},
        // The server kept its old file when the store broke off: what it holds is not this
        // run's, however well it fits.
        {"the old file kept: the same size as before",
         true,
         withRest,
         {{400}, {400}, {kLarge}},
         false,
         {"Feat", "Size up/a.mp4", "Put up/a.mp4", "Size up/a.mp4"},
         kFromStartNotMoreThanBefore},
        {"the old file kept, and more than it",
         true,
         withRest,
         {{100}, {500}, {kLarge}},
         false,
         {"Feat", "Size up/a.mp4", "Put up/a.mp4 from 500", "Size up/a.mp4"}},
        {"no answer before the first attempt",
         true,
         withRest,
         {{std::nullopt, 0}, {kLarge}},
         false,
         {"Put up/a.mp4", "Size up/a.mp4"},
         kFromStartBeforeUnknown},
        {"an answer before the first attempt that is no size",
         true,
         withRest,
         {{std::nullopt, 213, "-5"}, {kLarge}},
         false,
         {"Put up/a.mp4", "Size up/a.mp4"},
         kFromStartBeforeUnknown},
        // Nothing is asked before the first attempt where no attempt could go on from a part.
        {"a small file",
         true,
         withRest,
         {{CVFTP_Win::kResumeFromBytes - 1}},
         false,
         {"Put up/a.mp4", "Size up/a.mp4"},
         kFromStartSmallFile,
         CVFTP_Win::kResumeFromBytes - 1},
        {"a client that cannot restart",
         true,
         withRest,
         {{kLarge}},
         false,
         {"Put up/a.mp4", "Size up/a.mp4"},
         kFromStartCannotResume,
         kLarge,
         false},
        {"the local file shorter now than the part",
         true,
         withRest,
         {kNoFile, {400}, {300}},
         false,
         {"Feat", "Size up/a.mp4", "Put up/a.mp4", "Size up/a.mp4"},
         kFromStartLocalShorter,
         kLarge,
         true,
         300},
    };
    for (const bool withStore : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (withStore ? ", size asked with the store" : ", size asked apart"));
            RecordingEvents events;
            services_->SetTransferEvents(&events);
            client.sizeWithStore = withStore;
            client.calls.clear();
            client.puts.clear();
            services_->ClearReports();
            settings_->SetRetries(1);
            client.localSize = c.localSize;
            localFiles.fileSize = c.localSize;
            client.putResults = {false};
            client.failuresInterrupt = c.interrupted;
            client.failedSent = 600;
            client.features = c.features;
            client.sizeAnswers.assign(c.sizes.begin(), c.sizes.end());
            client.refuseRestart = c.refuseRestart;
            client.restarts = c.clientRestarts;
            client.onPut = [&](const FakeFtpClient::Put&) {
                if (c.shrinksTo && client.puts.size() == 1) localFiles.fileSize = client.localSize = *c.shrinksTo;
            };
            const auto session = Connected();

            EXPECT_EQ(command_->Upload(session.get(), u"/out/a.mp4", false), V_OK);

            std::vector<std::string> expected;
            if (c.clientRestarts && c.localSize >= CVFTP_Win::kResumeFromBytes) expected.push_back("Size up/a.mp4");
            expected.push_back("Put up/a.mp4");
            expected.insert(expected.end(), c.calls.begin(), c.calls.end());
            EXPECT_EQ(client.calls, expected);
            EXPECT_THAT(ReportTexts(), IsEmpty());
            std::vector<std::string> fromStart;
            for (const std::string& line : events.lines)
                if (line.rfind("from start", 0) == 0) fromStart.push_back(line);
            if (c.fromStart)
                EXPECT_THAT(fromStart,
                            ElementsAre(::testing::StartsWith("from start " + std::to_string(*c.fromStart))));
            else
                EXPECT_THAT(fromStart, IsEmpty());
            services_->SetTransferEvents(nullptr);
        }
}

TEST_F(ResumeAndVerifyStepsTest, StoredSizeDecidesTheAttempt) {
    struct Case {
        const char* name;
        std::int32_t retries;
        std::vector<Size> sizes;
        VResult result;
        std::vector<std::string> calls;
        std::vector<std::string> reports;
        std::uint64_t localSize = 1000;
    };
    const std::string large = std::to_string(kLarge);
    const Case cases[] = {
        {"sizes agree", 0, {{1000}}, V_OK, {"Put up/a.mp4", "Size up/a.mp4"}, {}},
        {"short, no retries", 0, {{1}}, V_E_FTP, {"Put up/a.mp4", "Size up/a.mp4"}, {UploadFailure(20001)}},
        {"longer than the file", 0, {{1001}}, V_E_FTP, {"Put up/a.mp4", "Size up/a.mp4"}, {UploadFailure(20001)}},
        // The retry asks again before it goes on from what arrived (of a file large enough
        // to be resumed: what the server held before is asked first).
        {"short, then resumed",
         1,
         {kNoFile, {300}, {300}, {kLarge}},
         V_OK,
         {"Size up/a.mp4", "Put up/a.mp4", "Size up/a.mp4", "Feat", "Size up/a.mp4", "Put up/a.mp4 from 300",
          "Size up/a.mp4"},
         {},
         kLarge},
        {"short every time",
         1,
         {kNoFile, {300}, {300}, {600}},
         V_E_FTP,
         {"Size up/a.mp4", "Put up/a.mp4", "Size up/a.mp4", "Feat", "Size up/a.mp4", "Put up/a.mp4 from 300",
          "Size up/a.mp4"},
         {UploadFailure(20001)},
         kLarge},
        // A small file is sent whole again: resending it costs less than asking first.
        {"short, then sent whole again",
         1,
         {{300}, {1000}},
         V_OK,
         {"Put up/a.mp4", "Size up/a.mp4", "Put up/a.mp4", "Size up/a.mp4"},
         {}},
        {"502: unverified", 0, {{std::nullopt, 502}}, V_OK, {"Put up/a.mp4", "Size up/a.mp4"}, {}},
        {"500: unverified", 0, {{std::nullopt, 500}}, V_OK, {"Put up/a.mp4", "Size up/a.mp4"}, {}},
        {"550: unverified", 0, {{std::nullopt, 550}}, V_OK, {"Put up/a.mp4", "Size up/a.mp4"}, {}},
        // The check got no answer at all: the attempt failed with the client's error.
        {"connection lost during the check",
         0,
         {{std::nullopt, 0}},
         V_E_FTP,
         {"Put up/a.mp4", "Size up/a.mp4"},
         {UploadFailure(12031)}},
    };
    // The same steps whether the client asks on the store's exchange or with a request of
    // its own; the "connection lost" case differs only in its code.
    for (const bool withStore : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (withStore ? ", asked with the store" : ", asked apart"));
            client.sizeWithStore = withStore;
            client.calls.clear();
            services_->ClearReports();
            settings_->SetRetries(c.retries);
            client.localSize = c.localSize;
            localFiles.fileSize = c.localSize;
            client.features = std::vector<std::string>{"REST STREAM"};
            client.sizeAnswers.assign(c.sizes.begin(), c.sizes.end());
            const auto session = Session();

            EXPECT_EQ(command_->Upload(session.get(), u"/out/a.mp4", false), c.result);

            EXPECT_EQ(client.calls, c.calls);
            if (withStore && c.reports == std::vector<std::string>{UploadFailure(12031)})
                EXPECT_THAT(ReportTexts(), ElementsAre(UploadFailure(12152)));  // no reply to SIZE
            else
                EXPECT_THAT(ReportTexts(), ElementsAreArray(c.reports));
        }
}

// An answer to SIZE that tells no size (a number out of range, a sign, words) fails the
// file's check with 20001 and the reply's words, and the check stays on: the retry is
// checked, and so is every file after it.
TEST_F(ResumeAndVerifyStepsTest, AnAnswerToSizeThatIsNoSizeFailsTheCheck) {
    RecordingEvents events;
    services_->SetTransferEvents(&events);
    command_->AddFile(kPostEncodeFileKindOutput, u"/out/a.mp4");
    command_->AddFile(kPostEncodeFileKindOutput, u"/out/b.mp4");
    client.localSize = 1000;
    for (const char* text : {"999999999999999999999", "-5", "1000 bytes", ""}) {
        for (const bool withStore : {false, true}) {
            SCOPED_TRACE(std::string(text) + (withStore ? ", asked with the store" : ", asked apart"));
            client.sizeWithStore = withStore;
            client.calls.clear();
            events.lines.clear();
            services_->ClearReports();

            // No retries: the file fails with the size check's code.
            settings_->SetRetries(0);
            client.sizeAnswers = {{std::nullopt, 213, text}};
            EXPECT_EQ(command_->Execute(), V_E_FTP);
            EXPECT_THAT(ReportTexts(), ElementsAre(UploadFailure(20001)));
            EXPECT_THAT(events.lines, ::testing::Contains(std::string(text).empty()
                                                              ? std::string("failed up/a.mp4 after 1 code 20001")
                                                              : "failed up/a.mp4 after 1 code 20001 reply 213 \"" +
                                                                    std::string(text) + "\""));
            EXPECT_THAT(events.lines, Not(::testing::Contains(::testing::StartsWith("size unchecked"))));

            // One retry: sent again and checked, and the next file is checked too.
            client.calls.clear();
            services_->ClearReports();
            settings_->SetRetries(1);
            client.sizeAnswers = {{std::nullopt, 213, text}, {1000}, {1000}};
            EXPECT_EQ(command_->Execute(), V_OK);
            EXPECT_THAT(ReportTexts(), IsEmpty());
            EXPECT_THAT(client.calls,
                        ElementsAre("Open FTP Post Encode Task", "SetObserver", ::testing::StartsWith("Connect "),
                                    "Put up/a.mp4", "Size up/a.mp4", "Put up/a.mp4", "Size up/a.mp4", "Put up/b.mp4",
                                    "Size up/b.mp4", "Close connection", "Close internet"));
        }
    }
    services_->SetTransferEvents(nullptr);
}

// A server that has said it cannot answer SIZE is not asked again for the rest of the
// run; one that answers is asked after every file.
TEST_F(ResumeAndVerifyStepsTest, ServerWithoutSizeIsAskedOnce) {
    for (const char16_t* path : {u"/out/a.mp4", u"/out/b.mp4", u"/out/c.mp4"})
        command_->AddFile(kPostEncodeFileKindOutput, path);
    client.localSize = 1000;
    for (const std::uint32_t refusal : {500u, 502u, 550u}) {
        SCOPED_TRACE(refusal);
        client.calls.clear();
        client.sizeAnswer = {std::nullopt, refusal};
        ASSERT_EQ(command_->Execute(), V_OK);
        EXPECT_THAT(client.calls,
                    ElementsAre("Open FTP Post Encode Task", ::testing::StartsWith("Connect "), "Put up/a.mp4",
                                "Size up/a.mp4", "Put up/b.mp4", "Put up/c.mp4", "Close connection", "Close internet"));
        EXPECT_THAT(ReportTexts(), IsEmpty());

        // A new run learns anew, and a server that answers is asked after every file.
        client.calls.clear();
        client.sizeAnswer = {1000};
        ASSERT_EQ(command_->Execute(), V_OK);
        EXPECT_THAT(client.calls, ElementsAre("Open FTP Post Encode Task", ::testing::StartsWith("Connect "),
                                              "Put up/a.mp4", "Size up/a.mp4", "Put up/b.mp4", "Size up/b.mp4",
                                              "Put up/c.mp4", "Size up/c.mp4", "Close connection", "Close internet"));
    }
}

// The feature list is asked for once a run, however many stores are resumed.
TEST_F(ResumeAndVerifyStepsTest, FeaturesAreAskedOncePerRun) {
    settings_->SetRetries(3);
    client.localSize = kLarge;
    localFiles.fileSize = kLarge;
    client.failuresInterrupt = true;
    client.failedSent = 150;
    client.putResults = {false, false, false};
    client.features = std::vector<std::string>{"rest stream"};  // case does not matter
    client.sizeAnswers = {kNoFile, {100}, {200}, {300}, {kLarge}};
    const auto session = Session();

    EXPECT_EQ(command_->Upload(session.get(), u"/out/a.mp4", false), V_OK);

    EXPECT_EQ(std::count(client.calls.begin(), client.calls.end(), "Feat"), 1);
    EXPECT_THAT(client.calls, ElementsAre("Size up/a.mp4", "Put up/a.mp4", "Feat", "Size up/a.mp4",
                                          "Put up/a.mp4 from 100", "Size up/a.mp4", "Put up/a.mp4 from 200",
                                          "Size up/a.mp4", "Put up/a.mp4 from 300", "Size up/a.mp4"));
    EXPECT_EQ(client.puts.size(), 4u) << "each resume is one attempt";
}

// A host with the events service hears where a retry goes on from, that a size did not
// match (as the attempt's cause), and once that the server cannot be asked for sizes.
TEST_F(ResumeAndVerifyStepsTest, EventsTellResumeMismatchAndUncheckedServer) {
    RecordingEvents events;
    services_->SetTransferEvents(&events);
    settings_->SetRetries(2);
    client.localSize = kLarge;
    localFiles.fileSize = kLarge;
    client.putSize = kLarge;
    client.features = std::vector<std::string>{"REST STREAM"};
    client.sizeAnswers = {kNoFile, {300}, {300}, {std::nullopt, 502}};
    command_->AddFile(kPostEncodeFileKindOutput, u"/out/a.mp4");
    command_->AddFile(kPostEncodeFileKindOutput, u"/out/b.mp4");

    EXPECT_EQ(command_->Execute(), V_OK);
    services_->SetTransferEvents(nullptr);

    const std::string large = std::to_string(kLarge);
    EXPECT_THAT(events.lines,
                ElementsAre("opening ftp.example.test:21", "opened ftp.example.test", "started up/a.mp4 " + large,
                            "progress " + large + "/" + large, "attempt 1 failed 20001 reply 0 again",
                            "resumed up/a.mp4 at 300/" + large, "progress " + large + "/" + large,
                            "size unchecked reply 502", "done up/a.mp4 " + large, "started up/b.mp4 " + large,
                            "progress " + large + "/" + large, "done up/b.mp4 " + large, "closed ftp.example.test"));
}

}  // namespace
}  // namespace Marigold::Testing
