// What the server says, against the real client and server on both platforms: the reply
// after a data connection it broke is the cause, a refusal carries its words to the host,
// an answer to SIZE that is no size fails the file's check, and replies that come out of
// step with the commands are never taken for the answers to later ones.
#include <gmock/gmock.h>

#include <algorithm>

#include "support/RecordingTransferEvents.h"
#include "support/integration/TransferFixture.h"

namespace Marigold::Testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class ServerRepliesTest : public TransferTest {
protected:
    ServerRepliesTest() { command.Services().SetTransferEvents(&events); }
    ~ServerRepliesTest() override { command.Services().SetTransferEvents(nullptr); }

    void Retries(std::int32_t retries) {
        settings.retries = retries;
        command.Apply(settings);
    }

    std::vector<std::string> LinesStartingWith(const std::string& prefix) const {
        std::vector<std::string> found;
        std::copy_if(events.lines.begin(), events.lines.end(), std::back_inserter(found),
                     [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
        return found;
    }

    RecordingEvents events;
    const VScopedTimeouts timeouts{kShortenedTimeout};
};

// The server resets the data connection after 64 KiB of an 8 MiB file and then answers
// the STOR on the control connection. Its reply is the cause, with its words, not the
// reset that the client saw first.
TEST_F(ServerRepliesTest, ReplyAfterABrokenDataConnectionIsTheCause) {
    server.SetSwitches(R"({"drop_data": {"count": 1, "after": 65536, "reply": "451 Error during write to file."}})");
    command.AddFile(LocalFile("a.mp4", Pattern(8 << 20, 1)));

    EXPECT_EQ(command.Command().Execute(), V_E_FTP);

    const auto reports = command.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(Utf8(reports[0].text), UploadFailureText(451));
    EXPECT_THAT(LinesStartingWith("failed "),
                ElementsAre("failed a.mp4 after 1 code 451 reply 451 \"Error during write to file.\""));
}

// A refusal's words reach the host as the server sent them (the host makes them safe to
// show); a reply without words leaves the text empty.
TEST_F(ServerRepliesTest, RefusalCarriesTheServersWords) {
    const struct {
        const char* label;
        const char* switches;
        std::string failed;
    } cases[] = {
        {"words", R"({"refuse_stor": {"count": 1, "code": 553, "text": "Could not create file."}})",
         "failed a.mp4 after 1 code 553 reply 553 \"Could not create file.\""},
        {"words beyond ASCII", R"({"refuse_stor": {"count": 1, "code": 553, "text": "Datei gesperrt \u00e9"}})",
         "failed a.mp4 after 1 code 553 reply 553 \"Datei gesperrt \xc3\xa9\""},
        {"no words", R"({"refuse_stor": {"count": 1, "code": 550, "text": ""}})", "failed a.mp4 after 1 code 550"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        events.lines.clear();
        command.Services().ClearReports();
        server.SetSwitches(c.switches);
        VCommandUnderTest run;
        run.Apply(settings);
        run.Services().SetTransferEvents(&events);
        run.AddFile(LocalFile("a.mp4", Pattern(100, 2)));

        EXPECT_EQ(run.Command().Execute(), V_E_FTP);

        run.Services().SetTransferEvents(nullptr);
        EXPECT_THAT(LinesStartingWith("failed "), ElementsAre(c.failed));
    }
}

// A 213 whose text is no size: the file's check fails with 20001 and the reply, instead of
// the check being switched off; a retry is checked again, and so is the next file.
TEST_F(ServerRepliesTest, AnswerToSizeThatIsNoSizeFailsTheCheck) {
    for (const char* answer : {"213 999999999999999999999", "213 -5"}) {
        SCOPED_TRACE(answer);
        const std::string words = std::string(answer).substr(4);
        for (const std::int32_t retries : {0, 1}) {
            SCOPED_TRACE(retries);
            events.lines.clear();
            server.SetSwitches(std::string(R"({"size_reply": {"count": 1, "reply": ")") + answer +
                               R"("}, "retries": )" + std::to_string(retries) + "}");
            VTransferSettings to = settings;
            to.retries = retries;
            VCommandUnderTest run;
            run.Apply(to);
            run.Services().SetTransferEvents(&events);
            run.AddFile(LocalFile("a.mp4", Pattern(1000, 3)));
            run.AddFile(LocalFile("b.mp4", Pattern(2000, 4)));
            const std::size_t sizesBefore = server.CommandsNamed("SIZE").size();

            const VResult result = run.Command().Execute();

            run.Services().SetTransferEvents(nullptr);
            EXPECT_THAT(events.lines, Not(Contains(HasSubstr("size unchecked"))));
            if (retries == 0) {
                EXPECT_EQ(result, V_E_FTP);
                const auto reports = run.Reports();
                ASSERT_EQ(reports.size(), 1u);
                EXPECT_EQ(Utf8(reports[0].text), UploadFailureText(VFtpError::kSizeMismatch));
                EXPECT_THAT(LinesStartingWith("failed "),
                            ElementsAre("failed a.mp4 after 1 code 20001 reply 213 \"" + words + "\""));
            } else {
                EXPECT_EQ(result, V_OK);
                EXPECT_THAT(run.Reports(), IsEmpty());
                EXPECT_EQ(ReadFileBytes(server.Root() / "b.mp4"), Pattern(2000, 4));
                // Both attempts at a.mp4 and b.mp4 were checked.
                EXPECT_EQ(server.CommandsNamed("SIZE").size() - sizesBefore, 3u);
            }
        }
    }
}

// The server sends one reply more than it was asked for, after the final reply of a STOR:
// each later command would read the reply to the one before it. The attempt after starts
// on a fresh connection, and the cause reported is the real one, never a reply that
// answered another command.
TEST_F(ServerRepliesTest, RepliesOutOfStepStartOverOnAFreshConnection) {
    const struct {
        const char* label;
        const char* switches;
        VResult result;
        std::string failed;  // the last "failed" event, empty for none
    } cases[] = {
        {"a refused STOR, then a reply to another command",
         R"({"refuse_stor": {"count": 1, "code": 451, "text": "Try again later."},
             "extra_reply": {"after": "STOR", "count": 1, "reply": "501 Reply to another command."}})",
         V_OK, ""},
        {"refused every time: the refusal is the cause",
         R"({"refuse_stor": {"count": 2, "code": 451, "text": "Try again later."},
             "extra_reply": {"after": "STOR", "count": 2, "reply": "501 Reply to another command."}})",
         V_E_FTP, "failed a.mp4 after 2 code 451 reply 451 \"Try again later.\""},
        {"a stored file, then a reply the check would take for its own",
         R"({"extra_reply": {"after": "STOR", "count": 1, "reply": "226 Transfer complete."}})", V_OK, ""},
    };
    Retries(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        events.lines.clear();
        server.SetSwitches(c.switches);
        const int connectionsBefore = server.Connections();
        const std::string content = Pattern(5000, 5);
        VCommandUnderTest run;
        run.Apply(settings);
        run.Services().SetTransferEvents(&events);
        run.AddFile(LocalFile("a.mp4", content));

        EXPECT_EQ(run.Command().Execute(), c.result);

        run.Services().SetTransferEvents(nullptr);
        // The second attempt had a connection of its own.
        EXPECT_EQ(server.Connections() - connectionsBefore, 2);
        if (c.result == V_OK) {
            EXPECT_THAT(run.Reports(), IsEmpty());
            EXPECT_EQ(ReadFileBytes(server.Root() / "a.mp4"), content);
        } else {
            const auto reports = run.Reports();
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(Utf8(reports[0].text), UploadFailureText(451));
            EXPECT_THAT(LinesStartingWith("failed "), ElementsAre(c.failed));
        }
    }
}

// A server that echoes the password back in its refusal: the words the host receives show
// asterisks where it stood.
TEST_F(ServerRepliesTest, WordsNeverHoldThePassword) {
    server.SetSwitches(R"({"refuse_login": true, "echo_password": true})");
    command.AddFile(LocalFile("a.mp4", Pattern(100, 6)));

    EXPECT_EQ(command.Command().Execute(), V_E_FTP);

    EXPECT_THAT(LinesStartingWith("connection failed "),
                ElementsAre(HasSubstr("reply 530 \"Login refused for password ****.\"")));
    for (const std::string& line : events.lines) EXPECT_THAT(line, Not(HasSubstr(server.Password())));
}

}  // namespace
}  // namespace Marigold::Testing
