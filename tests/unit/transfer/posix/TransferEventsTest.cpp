// POSIX only.
// The transfer-events service from the module's side, on a replaced FTP client: which
// events a run and a test send in which order with which numbers, that progress is
// throttled but ends at the file's size, and that a host without the service sees the
// module exactly as before (no observer reaches the client, the same reports).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/fakes/CommandOnFakeClient.h"
#include "FTP/host/IVTransferEvents.h"
#include "FTP/platform/VFtpClient.h"
#include "support/RecordingTransferEvents.h"
#include "support/ScratchDirectory.h"

namespace Marigold::Testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class TransferEventsTest : public CommandOnFakeClient {
protected:
    TransferEventsTest() : CommandOnFakeClient(u"up") { services_->SetTransferEvents(&events); }
    ~TransferEventsTest() override { services_->SetTransferEvents(nullptr); }

    std::u16string LocalFile(const std::string& name) {
        const fs::path path = local_.Path() / name;
        std::ofstream(path) << name;
        return U16(path.string());
    }
    void Add(const std::u16string& path) {
        ASSERT_EQ(command_->AddFile(kPostEncodeFileKindOutput, path.c_str()), V_OK);
    }

    RecordingEvents events;
    ScratchDirectory local_;
};

TEST_F(TransferEventsTest, RunTellsEachStepInOrder) {
    settings_->SetRetries(1);
    client.putSize = 100;
    client.putSteps = 1;
    client.putResults = {true, false, false};
    client.putError = 550;
    client.putReply = 550;
    Add(LocalFile("a.mp4"));
    Add(LocalFile("b.mp4"));
    Add(LocalFile("c.mp4"));

    EXPECT_EQ(command_->Execute(), V_E_FTP);

    EXPECT_THAT(
        events.lines,
        ElementsAre("opening ftp.example.test:21", "opened ftp.example.test", "started up/a.mp4 100",
                    "progress 100/100", "done up/a.mp4 100", "started up/b.mp4 100", "progress 100/100",
                    "attempt 1 failed 550 reply 550 again", "progress 100/100", "attempt 2 failed 550 reply 550 last",
                    "failed up/b.mp4 after 2 code 550", "not started up/c.mp4", "closed ftp.example.test"));
    // The error manager hears what it always heard.
    EXPECT_THAT(ReportTexts(), ElementsAre(HasSubstr("(errorcode:550).")));
}

TEST_F(TransferEventsTest, FileTheClientCannotOpenStartsWithoutASize) {
    client.putSize = 0;  // the client never tells a size, as for a missing file
    client.putSucceeds = false;
    client.putError = 2;
    Add(u"/no/such/file.mp4");

    EXPECT_EQ(command_->Execute(), V_E_FTP);

    EXPECT_THAT(events.lines, ElementsAre("opening ftp.example.test:21", "opened ftp.example.test",
                                          "started up/file.mp4 ?", "attempt 1 failed 2 reply 0 last",
                                          "failed up/file.mp4 after 1 code 2", "closed ftp.example.test"));
}

TEST_F(TransferEventsTest, ConnectionFailureCarriesItsCauseAndReply) {
    const struct {
        const char* label;
        bool openSucceeds;
        std::uint32_t code;
        std::uint32_t reply;
    } cases[] = {
        {"login refused", true, 12015, 530},
        {"no greeting", true, 12002, 0},
        {"no client handle", false, 12004, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        events.lines.clear();
        services_->ClearReports();
        client.openSucceeds = c.openSucceeds;
        client.connectSucceeds = false;
        client.connectError = c.code;
        client.connectReply = c.reply;
        client.lastError = c.code;  // what a failed Open leaves
        Add(LocalFile("a.mp4"));

        EXPECT_EQ(command_->Execute(), V_E_FTP);

        const std::string limit = std::to_string(VGetFtpTimeouts().connect.count());
        EXPECT_THAT(events.lines, ElementsAre("opening ftp.example.test:21",
                                              "connection failed " + std::to_string(c.code) + " reply " +
                                                  std::to_string(c.reply) + " limit " + limit));
        EXPECT_THAT(ReportTexts(), ElementsAre(kConnectionFailure));
    }
}

TEST_F(TransferEventsTest, ProgressIsThrottledAndEndsAtTheSize) {
    client.putSize = 1000000;
    client.putSteps = 10000;  // far more often than a few times a second
    Add(LocalFile("big.mp4"));

    EXPECT_EQ(command_->Execute(), V_OK);

    std::vector<std::string> progress;
    for (const std::string& line : events.lines)
        if (line.rfind("progress ", 0) == 0) progress.push_back(line);
    ASSERT_FALSE(progress.empty());
    EXPECT_LT(progress.size(), 100u) << "progress is not throttled";
    EXPECT_EQ(progress.back(), "progress 1000000/1000000");
}

TEST_F(TransferEventsTest, TestButtonTellsTheTestFileAndTrashTellsItsOutcome) {
    client.putSize = 52;
    EXPECT_TRUE(command_->TestConnection());
    EXPECT_THAT(events.lines, ElementsAre("opening ftp.example.test:21", "opened ftp.example.test",
                                          "started up/TUQFTPTestFile.text 52", "progress 52/52",
                                          "done up/TUQFTPTestFile.text 52", "closed ftp.example.test"));

    events.lines.clear();
    settings_->SetMoveToRecycleBin(1);
    Add(LocalFile("to-trash.mp4"));
    EXPECT_EQ(command_->Execute(), V_OK);
    EXPECT_THAT(events.lines, ::testing::Contains("trashed yes"));
}

TEST_F(TransferEventsTest, OnlyAHostThatAsksGetsTheTrace) {
    client.putSize = 10;
    Add(LocalFile("a.mp4"));
    ASSERT_EQ(command_->Execute(), V_OK);
    ASSERT_NE(client.observer, nullptr);

    // The fake client has no protocol of its own: the lines are the test's.
    events.interests = 0;
    IVFtpObserver* observer = nullptr;
    {
        VTransferReporter reporter(services_);
        observer = reporter.Observer();
        ASSERT_NE(observer, nullptr);
        EXPECT_FALSE(observer->WantsProtocolLines());
        observer->OnProtocolLine(true, "NOOP");
    }
    events.interests = kTransferEventsWantTrace;
    {
        VTransferReporter reporter(services_);
        EXPECT_TRUE(reporter.Observer()->WantsProtocolLines());
        reporter.Observer()->OnProtocolLine(true, "TYPE I");
        reporter.Observer()->OnProtocolLine(false, "200 Type set to: Binary.");
    }
    EXPECT_THAT(events.lines, Not(::testing::Contains("> NOOP")));
    EXPECT_THAT(events.lines, ::testing::IsSupersetOf({"> TYPE I", "< 200 Type set to: Binary."}));
    EXPECT_EQ(services_->Outstanding(kTransferEventsServiceName), 0) << "every acquisition is given back";
}

// The same run on a host that does not offer the service: no observer reaches the client
// and the calls and reports are those of a host that never heard of it.
TEST_F(TransferEventsTest, HostWithoutTheServiceSeesTheModuleAsBefore) {
    services_->SetTransferEvents(nullptr);
    client.putResults = {true, false};
    client.putError = 550;
    Add(LocalFile("a.mp4"));
    Add(LocalFile("b.mp4"));

    EXPECT_EQ(command_->Execute(), V_E_FTP);

    EXPECT_THAT(client.calls, Not(::testing::Contains(HasSubstr("SetObserver"))));
    EXPECT_EQ(client.observer, nullptr);
    EXPECT_THAT(ReportTexts(), ElementsAre(HasSubstr("(errorcode:550).")));
    EXPECT_TRUE(events.lines.empty());
    EXPECT_EQ(services_->Acquisitions(kTransferEventsServiceName), 0);
}

// The password's argument, and the password wherever else it stands: a server may echo it
// back in a reply, and a name may hold it.
TEST(MaskProtocolLineTest, PasswordNeverShows) {
    const struct {
        std::string line;
        std::string password;
        std::string shown;
    } cases[] = {
        {"PASS secret", "secret", "PASS ****"},
        {"pass secret with spaces", "secret with spaces", "pass ****"},
        {"PaSs x", "x", "PaSs ****"},
        {"PASS", "", "PASS ****"},
        {"PASS ", "", "PASS ****"},
        {"PASS\tsecret", "secret", "PASS ****"},
        {"PASSsecret", "secret", "PASS ****"},
        {"USER encoder", "hunter2", "USER encoder"},
        {"PASV", "hunter2", "PASV"},
        {"PAS", "hunter2", "PAS"},
        {"", "hunter2", ""},
        {"STOR PASS secret", "hunter2", "STOR PASS secret"},
        {"230 Login successful.", "hunter2", "230 Login successful."},
        {"230 Login successful.", "", "230 Login successful."},
        {"530 Login incorrect: hunter2", "hunter2", "530 Login incorrect: ****"},
        {"230 hunter2hunter2 hunter2.", "hunter2", "230 ******** ****."},
        {"230-Your password is Pw é!", "Pw é!", "230-Your password is ****"},
        {"STOR up/hunter2.mp4", "hunter2", "STOR up/****.mp4"},
        {"230 hunter", "hunter2", "230 hunter"},
    };
    for (const auto& c : cases) {
        std::string line = c.line;
        VMaskProtocolLine(line, c.password);
        EXPECT_EQ(line, c.shown) << c.line;
    }
}

// What a failure shows of a reply: its words after the code, the password masked, cut
// between two characters at the longest a report takes; nothing of a line that is no reply.
TEST(ReplyWordsTest, WordsAfterTheCode) {
    const std::string long_ = std::string(kLongestReplyText - 1, 'a') + "\xc3\xa9";  // é across the end
    const struct {
        std::string line;
        std::string words;
    } cases[] = {
        {"451 Error during write to file", "Error during write to file"},
        {"553 Could not create file.", "Could not create file."},
        {"211-Features:", "Features:"},
        {"530 Login incorrect: hunter2", "Login incorrect: ****"},
        {"550", ""},
        {"550 ", ""},
        {"hello", ""},
        {"55 short", ""},
        {"452 " + long_, std::string(kLongestReplyText - 1, 'a')},
    };
    for (const auto& c : cases) EXPECT_EQ(VReplyWords(c.line, "hunter2"), c.words) << c.line;
}

// A 213 tells a size only when its text is decimal digits that fit 64 bits.
TEST(SizeInReplyTest, OnlyDigitsThatFit) {
    const struct {
        std::string text;
        std::optional<std::uint64_t> size;
    } cases[] = {
        {"0", 0u},
        {"1000", 1000u},
        {" 1000 ", 1000u},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", std::nullopt},
        {"999999999999999999999", std::nullopt},
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {"5 bytes", std::nullopt},
        {"0x10", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"1 2", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(VSizeInReply(c.text), c.size) << c.text;
}

}  // namespace
}  // namespace Marigold::Testing
