// The wait before another attempt, on a replaced FTP client: after which failures the
// run waits, how long (doubling, at most a minute), that retry-wait 0 retries at once as
// before, and that a cancel ends a wait at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/fakes/CommandOnFakeClient.h"
#include "FTP/host/IVTransferCancel.h"
#include "support/RecordingTransferEvents.h"

namespace Marigold::Testing {
namespace {

using ::testing::ElementsAreArray;
using Clock = std::chrono::steady_clock;

class RetryWaitStepsTest : public CommandOnFakeClient {
protected:
    RetryWaitStepsTest() : CommandOnFakeClient(u"up"), saved_(VGetFtpTimeouts()) {
        services_->SetTransferEvents(&events);
        WaitUnit(std::chrono::milliseconds(1));
    }
    ~RetryWaitStepsTest() override {
        VSetFtpTimeouts(saved_);
        services_->SetTransferEvents(nullptr);
    }
    void WaitUnit(std::chrono::milliseconds unit) {
        VFtpTimeouts timeouts = saved_;
        timeouts.retryWaitUnit = unit;
        VSetFtpTimeouts(timeouts);
    }
    void RetryWait(const char* seconds) {
        ASSERT_TRUE(settings_->SetDeliveryText(*VFindDeliveryRow("retry-wait"), seconds));
    }
    void Add(const char16_t* path) { ASSERT_EQ(command_->AddFile(kPostEncodeFileKindOutput, path), V_OK); }
    std::vector<std::string> Waits() const {
        std::vector<std::string> waits;
        for (const std::string& line : events.lines)
            if (line.rfind("waiting", 0) == 0) waits.push_back(line);
        return waits;
    }

    RecordingEvents events;

private:
    VFtpTimeouts saved_;
};

TEST_F(RetryWaitStepsTest, OnlyAFailureThatMayPassWaitsAndEachWaitDoublesUpToAMinute) {
    struct Case {
        const char* what;
        const char* retryWait;
        std::int32_t retries;
        std::uint32_t code;
        std::uint32_t reply;
        std::vector<std::string> waits;
    };
    auto wait = [](int seconds, int attempt, std::uint32_t code) {
        return "waiting " + std::to_string(seconds) + " s before attempt " + std::to_string(attempt) + " code " +
               std::to_string(code);
    };
    const Case cases[] = {
        {"a reset connection", "2", 3, 12031, 0, {wait(2, 2, 12031), wait(4, 3, 12031), wait(8, 4, 12031)}},
        {"a refused connection", "2", 1, 12029, 0, {wait(2, 2, 12029)}},
        {"a timeout", "2", 1, 12002, 0, {wait(2, 2, 12002)}},
        {"a lost connection told by the reply", "2", 1, 12003, 426, {wait(2, 2, 12003)}},
        {"451 local error", "2", 1, 451, 451, {wait(2, 2, 451)}},
        {"452 no room", "2", 1, 452, 452, {wait(2, 2, 452)}},
        {"421 closing", "2", 1, 421, 421, {wait(2, 2, 421)}},
        {"a permanent refusal goes again at once", "2", 2, 550, 550, {}},
        {"553 name not allowed", "2", 1, 553, 553, {}},
        {"a size the server got wrong", "2", 1, 20001, 0, {}},
        {"a local file that cannot be read", "2", 1, 5, 0, {}},
        {"retry-wait 0 is today's behaviour", "0", 3, 12031, 0, {}},
        {"no retries, no wait", "2", 0, 12031, 0, {}},
        {"doubled up to a minute",
         "20",
         4,
         12031,
         0,
         {wait(20, 2, 12031), wait(40, 3, 12031), wait(60, 4, 12031), wait(60, 5, 12031)}},
        {"a first wait of a minute stays a minute", "60", 2, 12031, 0, {wait(60, 2, 12031), wait(60, 3, 12031)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        events.lines.clear();
        client.calls.clear();
        RetryWait(c.retryWait);
        settings_->SetRetries(c.retries);
        client.putSucceeds = false;
        client.putError = c.code;
        client.putReply = c.reply;
        auto session = command_->Connect();
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(command_->Upload(session.get(), kLocalA, false), V_E_FTP);
        command_->Disconnect(std::move(session));
        EXPECT_THAT(Waits(), ElementsAreArray(c.waits));
        const auto puts = std::count_if(client.calls.begin(), client.calls.end(),
                                        [](const std::string& call) { return call.rfind("Put ", 0) == 0; });
        EXPECT_EQ(puts, c.retries + 1) << "every attempt the retries give is made";
    }
}

TEST_F(RetryWaitStepsTest, TheRunWaitsAtLeastAsLongAsItSaysAndThenSucceeds) {
    WaitUnit(std::chrono::milliseconds(20));
    RetryWait("2");
    settings_->SetRetries(3);
    client.putResults = {false, false, true};
    client.putError = 12029;
    Add(kLocalA);
    const auto began = Clock::now();
    EXPECT_EQ(command_->Execute(), V_OK);
    EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(20 * (2 + 4)));
    EXPECT_THAT(Waits(), ElementsAreArray(
                             {"waiting 2 s before attempt 2 code 12029", "waiting 4 s before attempt 3 code 12029"}));
    EXPECT_THAT(ReportTexts(), ::testing::IsEmpty());
}

TEST_F(RetryWaitStepsTest, ACancelEndsAWaitAtOnceAndEveryLaterFile) {
    // A wait of sixty hours: the run ends only because the cancel ends the wait.
    WaitUnit(std::chrono::hours(1));
    RetryWait("60");
    settings_->SetRetries(5);
    client.putSucceeds = false;
    client.putError = 12031;
    Add(kLocalA);
    Add(kLocalB);
    std::thread canceller([this] {
        // Once the run is waiting: the events arrive on the run's thread, so the lines are
        // looked at only after the run; here the client's calls tell that it has begun.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        void* cancel = nullptr;
        ASSERT_EQ(command_->QueryInterface(IID_IVTransferCancel, &cancel), V_OK);
        EXPECT_EQ(static_cast<IVTransferCancel*>(cancel)->CancelTransfers(), V_OK);
        static_cast<IVTransferCancel*>(cancel)->Release();
    });
    EXPECT_EQ(command_->Execute(), V_E_FTP);
    canceller.join();
    EXPECT_THAT(Waits(), ElementsAreArray({"waiting 60 s before attempt 2 code 12031"}));
    EXPECT_EQ(events.lines.back(), "closed ftp.example.test");
    EXPECT_THAT(events.lines, ::testing::Contains("failed up/a.mp4 after 1 code 12017"));
    EXPECT_THAT(client.puts, ::testing::SizeIs(1)) << "b.mp4 is not tried";
    EXPECT_THAT(ReportTexts(), ElementsAreArray({UploadFailure(12017)}));
}

}  // namespace
}  // namespace Marigold::Testing
