// The transfer-events service against the real client and server: the protocol trace with
// the password masked, byte progress that ends at the file's size, and the cause codes of
// connection failures and of a refused upload as the host receives them.
#include <gmock/gmock.h>

#include <algorithm>

#include "support/RecordingTransferEvents.h"
#include "support/integration/TransferFixture.h"

namespace Marigold::Testing {
namespace {

using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::StartsWith;

// Runs uploads with a recorder registered on the base fixture's command; each event becomes one
// text line in events.lines, and the tests check those lines. The recorder is a member here and
// the command belongs to the base, so the recorder is destroyed first; the destructor therefore
// unregisters it while both still exist.
class TransferEventsTest : public TransferTest {
protected:
    TransferEventsTest() { command.Services().SetTransferEvents(&events); }
    ~TransferEventsTest() override { command.Services().SetTransferEvents(nullptr); }

    // Matches at position 0 only, so "failed " does not pick up "attempt 1 failed 550 ...". The
    // lines keep their order of arrival, which the ElementsAre checks rely on.
    std::vector<std::string> LinesStartingWith(const std::string& prefix) const {
        std::vector<std::string> found;
        std::copy_if(events.lines.begin(), events.lines.end(), std::back_inserter(found),
                     [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
        return found;
    }

    RecordingEvents events;
    // Held as a member so that the short timeout covers the whole test; the case of the server
    // that never greets has to wait it out.
    const VScopedTimeouts timeouts{kShortenedTimeout};
};

TEST_F(TransferEventsTest, TraceShowsTheCommandsAndRepliesWithThePasswordMasked) {
    // Trace lines come only on request: the test that leaves the interests alone expects none.
    events.interests = kTransferEventsWantTrace;
    settings.remoteDirectory = u"up";
    command.Apply(settings);
    std::filesystem::create_directory(server.Root() / "up");
    command.AddFile(LocalFile("a.bin", Pattern(3 << 20, 1)));

    ASSERT_EQ(command.Command().Execute(), V_OK);

    // IsSupersetOf ignores order and permits further commands, so the client may send others in
    // between.
    const std::vector<std::string> sent = LinesStartingWith("> ");
    EXPECT_THAT(sent, IsSupersetOf({"> USER " + server.User(), std::string("> PASS ****"), std::string("> TYPE I"),
                                    std::string("> STOR up/a.bin")}));
    // Either passive command will do; the choice is the client's.
    EXPECT_THAT(sent, Contains(AnyOf(std::string("> EPSV"), std::string("> PASV"))));
    const std::vector<std::string> received = LinesStartingWith("< ");
    // In turn the greeting, the request for a password, the accepted login and the completed
    // transfer; only the codes are fixed, not the server's wording.
    EXPECT_THAT(received,
                IsSupersetOf({StartsWith("< 220"), StartsWith("< 331"), StartsWith("< 230"), StartsWith("< 226")}));
    for (const std::string& line : events.lines) EXPECT_THAT(line, Not(HasSubstr(server.Password())));

    // Progress ends at the size, and the file is done with every byte.
    const std::vector<std::string> progress = LinesStartingWith("progress ");
    ASSERT_FALSE(progress.empty());
    // 3 << 20 is 3145728, so the last line must read "progress 3145728/3145728".
    EXPECT_EQ(progress.back(), "progress " + std::to_string(3 << 20) + "/" + std::to_string(3 << 20));
    EXPECT_THAT(events.lines, Contains("started up/a.bin " + std::to_string(3 << 20)));
    EXPECT_THAT(events.lines, Contains("done up/a.bin " + std::to_string(3 << 20) + " size"));
}

// A server that echoes the password back, in its reply to PASS and in a refusal: the
// trace shows asterisks where it stood, in every line.
TEST_F(TransferEventsTest, TraceShowsNoPasswordTheServerEchoes) {
    events.interests = kTransferEventsWantTrace;
    command.AddFile(LocalFile("a.bin", Pattern(1000, 1)));
    for (const char* switches : {R"({"echo_password": true})", R"({"echo_password": true, "refuse_login": true})"}) {
        SCOPED_TRACE(switches);
        // Without this the second pass could be satisfied by the first one's 230 line, since
        // either reply is accepted below.
        events.lines.clear();
        server.SetSwitches(switches);

        // The result is left unchecked because it differs: the first pass logs in, the second is
        // refused.
        command.Command().Execute();

        // Requiring the masked line itself proves that the echo arrived, so the search for the
        // password below is not passing on an empty trace.
        EXPECT_THAT(LinesStartingWith("< "), Contains(AnyOf(std::string("< 230 Login successful, with password ****."),
                                                            std::string("< 530 Login refused for password ****."))));
        for (const std::string& line : events.lines) EXPECT_THAT(line, Not(HasSubstr(server.Password())));
    }
}

TEST_F(TransferEventsTest, WithoutTraceInterestNoProtocolLineArrives) {
    command.AddFile(LocalFile("a.bin", Pattern(1000, 2)));
    ASSERT_EQ(command.Command().Execute(), V_OK);
    EXPECT_THAT(LinesStartingWith("> "), ::testing::IsEmpty());
    EXPECT_THAT(LinesStartingWith("< "), ::testing::IsEmpty());
    EXPECT_EQ(events.lines.front(), "opening 127.0.0.1:" + std::to_string(server.Port()));
    EXPECT_EQ(events.lines.back(), "closed 127.0.0.1");
}

TEST_F(TransferEventsTest, ConnectionFailuresCarryTheirCause) {
    const VRefusingPort refusing;
    struct Case {
        const char* label;
        std::u16string server;
        std::uint16_t port;
        std::string user;
        const char* switches;
        std::string expected;
    };
    // Only the refused login has a server reply to quote, 530; the others fail before any reply,
    // hence "reply 0". The label in the last name has 65 characters: six groups of ten and
    // "ghijk".
    const Case cases[] = {
        {"login refused", u"127.0.0.1", server.Port(), server.User(), R"({"refuse_login": true})",
         "connection failed 12015 reply 530 \"Login refused.\""},
        {"nothing listens", u"127.0.0.1", refusing.Port(), server.User(), "{}", "connection failed 12029 reply 0"},
        {"never greets", u"127.0.0.1", server.Port(), server.User(), R"({"no_greet": true})",
         "connection failed 12002 reply 0"},
        // A label longer than 63 bytes cannot be put into a query: the resolver refuses
        // the name without asking anyone.
        {"name not found", u"a123456789b123456789c123456789d123456789e123456789f123456789ghijk.test", 21, server.User(),
         "{}", "connection failed 12007 reply 0"},
    };
    // Each pass sets the switches, server and port anew, so no case inherits them from the one
    // before. No file is added, as even an empty list connects.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        events.lines.clear();
        server.SetSwitches(c.switches);
        settings.server = c.server;
        settings.port = c.port;
        command.Apply(settings);
        EXPECT_EQ(command.Command().Execute(), V_E_FTP);
        // The limit told is the connect timeout in force, the tests' shortened one.
        EXPECT_THAT(events.lines, ElementsAre(StartsWith("opening "),
                                              c.expected + " limit " + std::to_string(kShortenedTimeout.count())));
    }
}

TEST_F(TransferEventsTest, RefusedUploadTellsEachAttempt) {
    settings.retries = 2;
    command.Apply(settings);
    server.SetSwitches(R"({"refuse_writes": true})");
    command.AddFile(LocalFile("a.bin", Pattern(100, 3)));
    command.AddFile(LocalFile("b.bin", Pattern(100, 4)));

    EXPECT_EQ(command.Command().Execute(), V_E_FTP);

    // Two retries make three attempts; the first two end in "again", the third in "last".
    EXPECT_THAT(LinesStartingWith("attempt "),
                ElementsAre("attempt 1 failed 550 reply 550 \"Writes are refused.\" again",
                            "attempt 2 failed 550 reply 550 \"Writes are refused.\" again",
                            "attempt 3 failed 550 reply 550 \"Writes are refused.\" last"));
    EXPECT_THAT(LinesStartingWith("failed "),
                ElementsAre("failed a.bin after 3 code 550 reply 550 \"Writes are refused.\""));
    // A file is announced once, not once per attempt, and b.bin is missing because the run stops
    // at the first file that fails.
    EXPECT_THAT(LinesStartingWith("started "), ElementsAre("started a.bin 100"));
}

}  // namespace
}  // namespace Marigold::Testing
