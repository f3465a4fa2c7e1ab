// The steps around each store on a replaced FTP client: when a retry goes on from the part
// already on the server and when it starts again, how the stored size is checked, and
// that a server which cannot answer is not asked again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "CommandOnFakeClient.h"
#include "support/RecordingTransferEvents.h"

namespace Marigold::Testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using Size = FakeFtpClient::SizeAnswer;

class ResumeAndVerifyStepsTest : public CommandOnFakeClient {
protected:
    ResumeAndVerifyStepsTest() : CommandOnFakeClient(u"up") {}
};

// A 1000-byte file whose first store is cut short after data went out; retries 1.
TEST_F(ResumeAndVerifyStepsTest, RetryAfterAnInterruptedStoreGoesOnWhereTheServerAllows) {
    const std::vector<std::string> withRest = {"UTF8", "REST STREAM", "SIZE"};
    struct Case {
        const char* name;
        bool interrupted;                                  // the first store stopped in its data
        std::optional<std::vector<std::string>> features;  // none: FEAT refused
        std::vector<Size> sizes;                           // answers to SIZE, in order
        bool refuseRestart;
        std::vector<std::string> calls;  // after the first, failed store
    };
    const Case cases[] = {
        {"restart where the part ends",
         true,
         withRest,
         {{400}, {1000}},
         false,
         {"Feat", "Size up/a.mp4", "Put up/a.mp4 from 400", "Size up/a.mp4"}},
        {"no REST STREAM listed: no size asked, whole file",
         true,
         std::vector<std::string>{"SIZE"},
         {{1000}},
         false,
         {"Feat", "Put up/a.mp4", "Size up/a.mp4"}},
        {"no feature list: REST is tried",
         true,
         std::nullopt,
         {{400}, {1000}},
         false,
         {"Feat", "Size up/a.mp4", "Put up/a.mp4 from 400", "Size up/a.mp4"}},
        {"REST refused: whole file within the same attempt",
         true,
         std::nullopt,
         {{400}, {1000}},
         true,
         {"Feat", "Size up/a.mp4", "Put up/a.mp4 from 400", "Put up/a.mp4", "Size up/a.mp4"}},
        {"nothing on the server",
         true,
         withRest,
         {{0}, {1000}},
         false,
         {"Feat", "Size up/a.mp4", "Put up/a.mp4", "Size up/a.mp4"}},
        {"more on the server than the file has",
         true,
         withRest,
         {{1001}, {1000}},
         false,
         {"Feat", "Size up/a.mp4", "Put up/a.mp4", "Size up/a.mp4"}},
        {"all of it on the server already",
         true,
         withRest,
         {{1000}, {1000}},
         false,
         {"Feat", "Size up/a.mp4", "Put up/a.mp4 from 1000", "Size up/a.mp4"}},
        {"SIZE refused: whole file, and no check after it",
         true,
         withRest,
         {{std::nullopt, 502}},
         false,
         {"Feat", "Size up/a.mp4", "Put up/a.mp4"}},
        {"refused before any data: nothing to resume",
         false,
         withRest,
         {{1000}},
         false,
         {"Put up/a.mp4", "Size up/a.mp4"}},
    };
    for (const bool withStore : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (withStore ? ", size asked with the store" : ", size asked apart"));
            client.sizeWithStore = withStore;
            client.calls.clear();
            client.puts.clear();
            services_->ClearReports();
            settings_->SetRetries(1);
            client.localSize = 1000;
            client.putResults = {false};
            client.failuresInterrupt = c.interrupted;
            client.features = c.features;
            client.sizeAnswers.assign(c.sizes.begin(), c.sizes.end());
            client.refuseRestart = c.refuseRestart;
            const auto session = Session();

            EXPECT_EQ(command_->Upload(session.get(), u"/out/a.mp4", false), V_OK);

            ASSERT_FALSE(client.calls.empty());
            EXPECT_EQ(client.calls.front(), "Put up/a.mp4");
            EXPECT_EQ(std::vector<std::string>(client.calls.begin() + 1, client.calls.end()), c.calls);
            EXPECT_THAT(ReportTexts(), IsEmpty());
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
    };
    const Case cases[] = {
        {"sizes agree", 0, {{1000}}, V_OK, {"Put up/a.mp4", "Size up/a.mp4"}, {}},
        {"short, no retries", 0, {{1}}, V_E_FTP, {"Put up/a.mp4", "Size up/a.mp4"}, {UploadFailure(20001)}},
        {"longer than the file", 0, {{1001}}, V_E_FTP, {"Put up/a.mp4", "Size up/a.mp4"}, {UploadFailure(20001)}},
        // The retry asks again before it goes on from what arrived.
        {"short, then resumed",
         1,
         {{300}, {300}, {1000}},
         V_OK,
         {"Put up/a.mp4", "Size up/a.mp4", "Feat", "Size up/a.mp4", "Put up/a.mp4 from 300", "Size up/a.mp4"},
         {}},
        {"short every time",
         1,
         {{300}, {300}, {600}},
         V_E_FTP,
         {"Put up/a.mp4", "Size up/a.mp4", "Feat", "Size up/a.mp4", "Put up/a.mp4 from 300", "Size up/a.mp4"},
         {UploadFailure(20001)}},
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
            client.localSize = 1000;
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
    client.localSize = 1000;
    client.failuresInterrupt = true;
    client.putResults = {false, false, false};
    client.features = std::vector<std::string>{"rest stream"};  // case does not matter
    client.sizeAnswers = {{100}, {200}, {300}, {1000}};
    const auto session = Session();

    EXPECT_EQ(command_->Upload(session.get(), u"/out/a.mp4", false), V_OK);

    EXPECT_EQ(std::count(client.calls.begin(), client.calls.end(), "Feat"), 1);
    EXPECT_THAT(client.calls,
                ElementsAre("Put up/a.mp4", "Feat", "Size up/a.mp4", "Put up/a.mp4 from 100", "Size up/a.mp4",
                            "Put up/a.mp4 from 200", "Size up/a.mp4", "Put up/a.mp4 from 300", "Size up/a.mp4"));
    EXPECT_EQ(client.puts.size(), 4u) << "each resume is one attempt";
}

// A host with the events service hears where a retry goes on from, that a size did not
// match (as the attempt's cause), and once that the server cannot be asked for sizes.
TEST_F(ResumeAndVerifyStepsTest, EventsTellResumeMismatchAndUncheckedServer) {
    testsupport::RecordingEvents events;
    services_->SetTransferEvents(&events);
    settings_->SetRetries(2);
    client.localSize = 1000;
    client.putSize = 1000;
    client.features = std::vector<std::string>{"REST STREAM"};
    client.sizeAnswers = {{300}, {300}, {std::nullopt, 502}};
    command_->AddFile(kPostEncodeFileKindOutput, u"/out/a.mp4");
    command_->AddFile(kPostEncodeFileKindOutput, u"/out/b.mp4");

    EXPECT_EQ(command_->Execute(), V_OK);
    services_->SetTransferEvents(nullptr);

    EXPECT_THAT(
        events.lines,
        ElementsAre("opening ftp.example.test:21", "opened ftp.example.test", "started up/a.mp4 1000",
                    "progress 1000/1000", "attempt 1 failed 20001 reply 0 again", "resumed up/a.mp4 at 300/1000",
                    "progress 1000/1000", "size unchecked reply 502", "done up/a.mp4 1000", "started up/b.mp4 1000",
                    "progress 1000/1000", "done up/b.mp4 1000", "closed ftp.example.test"));
}

}  // namespace
}  // namespace Marigold::Testing
