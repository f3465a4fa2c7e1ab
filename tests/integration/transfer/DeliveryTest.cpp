// The delivery settings against real servers, on both platforms: the project's test
// server (which can change a byte of a store, drop a data connection, refuse a rename and
// answer each digest command) and Debian's proftpd with its digest module. What arrives is
// compared with the local file byte for byte, and what lies in the server's folder is
// looked at while a file is on its way.
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "FTP/host/IVDeliverySettings.h"
#include "FTP/platform/VDigest.h"
#include "support/integration/TransferFixture.h"
#include "support/RecordingTransferEvents.h"

namespace Marigold::Testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Whether the platform's client goes on from where a dropped store stopped (REST); the
// Windows client always sends a file whole.
#if defined(_WIN32)
constexpr bool kClientRestarts = false;
#else
// Guards just the checks that a REST was sent and what follows from it; that the right bytes
// arrive is checked on both platforms.
constexpr bool kClientRestarts = true;
#endif

// The expected digest, made in one Update over the whole text. The tests compare it with digests
// the client gathered piece by piece or got from a server.
std::string DigestOf(VDigestAlgorithm algorithm, const std::string& bytes) {
    std::unique_ptr<VDigest> digest = VMakeDigest(algorithm);
    digest->Update(bytes.data(), bytes.size());
    return digest->Finish();
}

// The delivery settings of a command, set as a host sets them.
void Deliver(VCommandUnderTest& command, const std::vector<std::pair<const char*, const char*>>& values) {
    void* out = nullptr;
    // A failed ASSERT leaves this helper alone, not the test that called it, so the test would go
    // on without the delivery settings. It also keeps the null pointer from being used below.
    ASSERT_EQ(command.Command().QueryInterface(IID_IVDeliverySettings, &out), V_OK);
    auto* delivery = static_cast<IVDeliverySettings*>(out);
    for (const auto& [key, value] : values) EXPECT_EQ(delivery->SetDeliveryValue(key, value), V_OK) << key;
    // QueryInterface handed out a reference of its own, which is given back here.
    delivery->Release();
}

// Uploads go to the folder "up", and the events of the inherited command are recorded. A test that
// makes a VCommandUnderTest of its own has to call Apply, Deliver and SetTransferEvents on it
// itself, since SetUp reaches the inherited command alone.
class DeliveryTest : public TransferTest {
protected:
    // Done in the constructor because googletest runs it before SetUp, so the settings and the
    // folder are in place when TransferTest::SetUp starts.
    DeliveryTest() {
        settings.remoteDirectory = u"up";
        // Retries come on top of the first attempt, so a file gets up to three.
        settings.retries = 2;
        fs::create_directories(server.Root() / "up");
    }
    void SetUp() override {
        TransferTest::SetUp();
        command.Services().SetTransferEvents(&events);
    }
    // The recorder is a member of this class and the command belongs to the base, so the recorder
    // is destroyed first; the command must not be left pointing at it.
    void TearDown() override { command.Services().SetTransferEvents(nullptr); }

    // Gives whole command lines, arguments included, in the order of the log. The log runs through
    // the whole test, so commands of earlier runs are in it too.
    std::vector<std::string> Verbs(const std::string& verb) const {
        std::vector<std::string> lines;
        for (const VLoggedCommand& logged : server.CommandsNamed(verb)) lines.push_back(logged.line);
        return lines;
    }
    // rfind with position 0 matches at the very start of the line and nowhere else, so "done" does
    // not pick up a line that merely contains the word.
    std::vector<std::string> EventsLike(const std::string& start) const {
        std::vector<std::string> found;
        for (const std::string& line : events.lines)
            if (line.rfind(start, 0) == 0) found.push_back(line);
        return found;
    }
    // A set, because a directory iterator gives its entries in no fixed order. Temporaries such as
    // ".a.mp4.part" are listed as well, which the rename tests rely on.
    std::set<std::string> RemoteNames() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(server.Root() / "up"))
            names.insert(entry.path().filename().string());
        return names;
    }

    RecordingEvents events;
};

TEST_F(DeliveryTest, AByteChangedOnTheWayIsCaughtByTheDigestAndSentAgain) {
    const std::string bytes = Pattern(300 * 1024 + 7, 3);
    // The stores member is the number of times the file must be sent: one where the change goes
    // unnoticed, two where the digest finds it and the second store, past the count of 1, arrives
    // unchanged.
    struct Case {
        const char* verify;
        bool arrivesWhole;
        std::size_t stores;
    };
    // By its size alone the changed file passes: that is what the digest is for.
    for (const Case& c : {Case{"size", false, 1}, Case{"digest", true, 2}}) {
        SCOPED_TRACE(c.verify);
        server.SetSwitches(R"({"digests": ["HASH"], "corrupt": {"count": 1, "at": 1000}, "case": ")" +
                           std::string(c.verify) + "\"}");
        const std::string name = std::string(c.verify) + ".bin";
        VCommandUnderTest run;
        run.Apply(settings);
        Deliver(run, {{"verify", c.verify}});
        run.Services().SetTransferEvents(&events);
        // Both passes share one recorder, so what the checks after the loop see is the digest pass
        // alone.
        events.lines.clear();
        run.AddFile(LocalFile(name, bytes));
        EXPECT_EQ(run.Command().Execute(), V_OK);
        run.Services().SetTransferEvents(nullptr);
        EXPECT_THAT(run.Reports(), IsEmpty());
        EXPECT_EQ(ReadFileBytes(server.Root() / "up" / name) == bytes, c.arrivesWhole);
        std::size_t stores = 0;
        // StoredPaths still holds the stores of the earlier pass, so those of this pass's file
        // name are picked out.
        for (const std::string& path : StoredPaths()) stores += path == "up/" + name ? 1 : 0;
        EXPECT_EQ(stores, c.stores);
    }
    const std::string sent = DigestOf(VDigestAlgorithm::Sha256, bytes);
    std::string changed = bytes;
    // Rebuilds what the server stored the first time: the byte at offset 1000 with every bit
    // turned over, 0x41 becoming 0xBE for example. The digest of this text must be the one the
    // failed attempt reports for the server.
    changed[1000] = static_cast<char>(changed[1000] ^ 0xFF);
    EXPECT_THAT(EventsLike("attempt"),
                ElementsAre("attempt 1 failed 20002 reply 0 \"sha-256 here " + sent + ", on the server " +
                            DigestOf(VDigestAlgorithm::Sha256, changed) + "\" again"));
    EXPECT_THAT(EventsLike("done"), ElementsAre("done up/digest.bin " + std::to_string(bytes.size()) + " sha-256"));
    EXPECT_THAT(Verbs("OPTS"), Contains("OPTS HASH SHA-256"));
}

TEST_F(DeliveryTest, EachDigestCommandIsUsedWhereItIsTheStrongestTheServerOffers) {
    // For each set of switches, verb is the command that must show up in the server's log and
    // check is the word that must end the "done" event.
    struct Case {
        const char* switches;
        const char* verb;
        const char* check;
    };
    // The cases go down in strength: SHA-256 through HASH is taken before XSHA256, SHA-1 before
    // MD5, and XCRC where nothing else is offered. The last one also changes a byte, so the right
    // bytes arrive only if the CRC finds the change and the file is sent again.
    const Case cases[] = {
        {R"({"digests": ["HASH", "XSHA256", "XCRC"]})", "HASH", "sha-256"},
        {R"({"digests": ["HASH"], "hash_algorithms": ["SHA-1", "MD5"]})", "HASH", "sha-1"},
        {R"({"digests": ["XSHA256", "XMD5"]})", "XSHA256", "sha-256"},
        {R"({"digests": ["XSHA512", "XSHA1"]})", "XSHA512", "sha-512"},
        {R"({"digests": ["XSHA1", "XCRC"]})", "XSHA1", "sha-1"},
        {R"({"digests": ["XMD5", "XCRC"]})", "XMD5", "md5"},
        {R"({"digests": ["XCRC"], "corrupt": {"count": 1, "at": 5}})", "XCRC", "crc32"},
    };
    const std::string bytes = Pattern(70000, 9);
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.switches);
        server.SetSwitches(c.switches);
        // A new name for each case, f0.bin to f6.bin, so that no case can pass on a file an
        // earlier one left.
        const std::string name = "f" + std::to_string(index++) + ".bin";
        VCommandUnderTest run;
        run.Apply(settings);
        Deliver(run, {{"verify", "digest"}});
        run.Services().SetTransferEvents(&events);
        events.lines.clear();
        run.AddFile(LocalFile(name, bytes));
        // Counted beforehand because the log carries over between cases: HASH is expected in the
        // first two, and the first one's commands would otherwise satisfy the second.
        const std::size_t before = server.CommandsNamed(c.verb).size();
        EXPECT_EQ(run.Command().Execute(), V_OK);
        run.Services().SetTransferEvents(nullptr);
        EXPECT_EQ(ReadFileBytes(server.Root() / "up" / name), bytes);
        EXPECT_GT(server.CommandsNamed(c.verb).size(), before);
        EXPECT_THAT(EventsLike("done"), ElementsAre("done up/" + name + " 70000 " + c.check));
    }
}

// No digests are switched on here, so a wish for "digest" falls back to the size. Two files are
// sent to show that the notice comes once for the command while the SIZE check comes once for each
// file.
TEST_F(DeliveryTest, AServerWithoutDigestsHasEachFileCheckedBySizeAndItIsSaidOnce) {
    Deliver(command, {{"verify", "digest"}});
    command.AddFile(LocalFile("a.bin", Pattern(5000, 1)));
    command.AddFile(LocalFile("b.bin", Pattern(6000, 2)));
    EXPECT_EQ(command.Command().Execute(), V_OK);
    EXPECT_THAT(EventsLike("digest unavailable"), ElementsAre("digest unavailable reply 0"));
    EXPECT_THAT(EventsLike("done"), ElementsAre("done up/a.bin 5000 size", "done up/b.bin 6000 size"));
    EXPECT_THAT(Verbs("SIZE"), ElementsAre("SIZE up/a.bin", "SIZE up/b.bin"));
}

TEST_F(DeliveryTest, TheLocalDigestCoversThePartAResumedStoreDidNotSendAgain) {
    // A store dropped after 64 KiB, its first part changed on the server: the attempt that
    // goes on from there sends only the rest, and the digest of the whole file, made here
    // from the part not sent again and the rest as it went, finds the changed byte. (Only a
    // file this large is gone on from at all.)
    const std::string bytes = Pattern(CVFTP_Win::kResumeFromBytes + 4096, 5);
    // Each switch counts one store, so with a client that restarts the attempts run like this: the
    // first has byte 10 changed and is cut after 65536 bytes, the second sends the rest and fails
    // on the digest, and the third, with both counts used up, sends the file again and passes.
    server.SetSwitches(R"({"digests": ["HASH"], "drop_data": {"count": 1, "after": 65536},
                           "corrupt": {"count": 1, "at": 10}})");
    Deliver(command, {{"verify", "digest"}});
    command.AddFile(LocalFile("a.bin", bytes));
    EXPECT_EQ(command.Command().Execute(), V_OK);
    EXPECT_EQ(ReadFileBytes(server.Root() / "up" / "a.bin"), bytes);
    if (kClientRestarts) {
        EXPECT_THAT(Verbs("REST"), Not(IsEmpty()));
        EXPECT_THAT(EventsLike("attempt"),
                    ElementsAre(HasSubstr("attempt 1 failed"),
                                ::testing::StartsWith("attempt 2 failed 20002 reply 0 \"sha-256")));
        // Three stores are all that two retries allow, so this sequence uses every attempt there
        // is.
        EXPECT_THAT(StoredPaths(), ElementsAre("up/a.bin", "up/a.bin", "up/a.bin"));
    }

    // And a resumed store onto the right bytes passes at once.
    server.SetSwitches(R"({"digests": ["HASH"], "drop_data": {"count": 1, "after": 65536}, "again": 1})");
    VCommandUnderTest again;
    again.Apply(settings);
    Deliver(again, {{"verify", "digest"}});
    again.AddFile(LocalFile("b.bin", bytes));
    EXPECT_EQ(again.Command().Execute(), V_OK);
    EXPECT_EQ(ReadFileBytes(server.Root() / "up" / "b.bin"), bytes);
}

TEST_F(DeliveryTest, ProftpdsDigestsCheckEveryFileAndEachCommandAnswersForTheStoredBytes) {
    VFtpTestServer::Options options;
    options.proftpd = true;
    VFtpTestServer proftpd(options);
    fs::create_directories(proftpd.Root() / "up");
    // A copy, so the port and login of this second server do not change the fixture's settings.
    VTransferSettings to = settings;
    to.port = proftpd.Port();
    to.user = U16(proftpd.User());
    to.password = U16(proftpd.Password());
    VCommandUnderTest run;
    run.Apply(to);
    Deliver(run, {{"verify", "digest"}, {"publish", "rename"}});
    run.Services().SetTransferEvents(&events);
    // One byte over 2 MiB, which is the 2097153 in the "done" event, and a file of just 10 bytes.
    const std::vector<std::pair<std::string, std::string>> files = {{"a.mp4", Pattern(2 * 1024 * 1024 + 1, 4)},
                                                                    {"b.srt", Pattern(10, 6)}};
    for (const auto& [name, bytes] : files) run.AddFile(LocalFile(name, bytes));
    EXPECT_EQ(run.Command().Execute(), V_OK);
    run.Services().SetTransferEvents(nullptr);
    EXPECT_THAT(run.Reports(), IsEmpty());
    for (const auto& [name, bytes] : files) EXPECT_EQ(ReadFileBytes(proftpd.Root() / "up" / name), bytes) << name;
    EXPECT_THAT(EventsLike("done"), ElementsAre("done up/a.mp4 2097153 sha-256", "done up/b.srt 10 sha-256"));
    EXPECT_THAT(EventsLike("published"),
                ElementsAre("published up/a.mp4 from up/.a.mp4.part", "published up/b.srt from up/.b.srt.part"));

    // Every command proftpd offers, asked by the client for the file as stored.
    IVFtpClient& client = VPlatformFtpClient();
    // The connection is opened from this handle and declared after it, so at the end of the test
    // it is closed first.
    VFtpHandle internet(client, client.Open(u"test"));
    ASSERT_TRUE(internet);
    VFtpHandle connection(client, client.Connect(internet.Get(), u"127.0.0.1", proftpd.Port(),
                                                 UTF16String(to.user.c_str()), UTF16String(to.password.c_str()), true));
    ASSERT_TRUE(connection) << client.LastError();
    struct Ask {
        VDigestCommand command;
        VDigestAlgorithm algorithm;
    };
    // HASH is asked for four algorithms in turn on one connection, so a choice made for one
    // question must not leak into the next. The other commands each stand for a single algorithm.
    const Ask asks[] = {
        {VDigestCommand::Hash, VDigestAlgorithm::Sha256},    {VDigestCommand::Hash, VDigestAlgorithm::Sha512},
        {VDigestCommand::Hash, VDigestAlgorithm::Sha1},      {VDigestCommand::Hash, VDigestAlgorithm::Md5},
        {VDigestCommand::XSha256, VDigestAlgorithm::Sha256}, {VDigestCommand::XSha512, VDigestAlgorithm::Sha512},
        {VDigestCommand::XSha1, VDigestAlgorithm::Sha1},     {VDigestCommand::XMd5, VDigestAlgorithm::Md5},
        {VDigestCommand::XCrc, VDigestAlgorithm::Crc32},
    };
    for (const Ask& ask : asks) {
        SCOPED_TRACE(std::string(VDigestVerb(ask.command)) + " " + VDigestName(ask.algorithm));
        std::string hex;
        std::uint32_t reply = 0;
        EXPECT_TRUE(client.RemoteDigest(connection.Get(), u"up/a.mp4", ask.command, ask.algorithm, hex, reply))
            << reply;
        EXPECT_EQ(hex, DigestOf(ask.algorithm, files[0].second));
    }
    std::string hex;
    std::uint32_t reply = 0;
    // A failed question must still hand back the server's answer: reply starts at 0, and FTP gives
    // permanent refusals numbers from 500 up.
    EXPECT_FALSE(client.RemoteDigest(connection.Get(), u"up/none.mp4", VDigestCommand::XSha256,
                                     VDigestAlgorithm::Sha256, hex, reply));
    EXPECT_GE(reply, 500u) << "no such file";
}

TEST_F(DeliveryTest, RenameKeepsTheFinalNameAwayUntilTheFileIsWholeAndChecked) {
    // Slow enough that the folder is looked at many times while the file is on its way.
    const std::string bytes = Pattern(3 * 1024 * 1024, 8);
    server.SetSwitches(R"({"throttle": 2000000})");
    Deliver(command, {{"publish", "rename"}});
    command.AddFile(LocalFile("a.mp4", bytes));
    // Atomic because both threads use it at once. The two results below are plain variables, which
    // is sound because they are read after the join.
    std::atomic<bool> running{true};
    bool sawTemporary = false;
    std::string early;  // the final name seen with less than the whole file
    std::thread watcher([&] {
        while (running) {
            for (const auto& entry : fs::directory_iterator(server.Root() / "up")) {
                // The file may be renamed between the listing and this call. The overload with an
                // error code reports that instead of throwing, and an exception leaving the thread
                // would end the whole program. On an error the size means nothing, hence the test
                // of error below.
                std::error_code error;
                const auto size = fs::file_size(entry.path(), error);
                const std::string name = entry.path().filename().string();
                if (name == ".a.mp4.part") sawTemporary = true;
                if (name == "a.mp4" && !error && size != bytes.size() && early.empty())
                    early = "a.mp4 with " + std::to_string(size) + " bytes";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_EQ(command.Command().Execute(), V_OK);
    // Must come before the join, or the watcher would loop for good.
    running = false;
    watcher.join();
    EXPECT_TRUE(sawTemporary) << "the file was stored under its temporary name";
    EXPECT_EQ(early, "") << "a consumer would have seen a part";
    EXPECT_EQ(ReadFileBytes(server.Root() / "up" / "a.mp4"), bytes);
    EXPECT_EQ(RemoteNames(), std::set<std::string>{"a.mp4"});
    EXPECT_THAT(Verbs("RNTO"), ElementsAre("RNTO up/a.mp4"));
}

TEST_F(DeliveryTest, AServerThatWillNotRenameOntoAFileHasThatFileDeletedFirst) {
    WriteFileBytes(server.Root() / "up" / "a.mp4", "the old file");
    // The new file is first stored as ".a.mp4.part". Its rename is refused with 553 as long as
    // a.mp4 exists, so the old file is deleted and the rename made again; the event then ends in
    // "replacing".
    server.SetSwitches(R"({"rename_onto_existing": 553})");
    Deliver(command, {{"publish", "rename"}});
    const std::string bytes = Pattern(4000, 2);
    command.AddFile(LocalFile("a.mp4", bytes));
    EXPECT_EQ(command.Command().Execute(), V_OK);
    EXPECT_EQ(ReadFileBytes(server.Root() / "up" / "a.mp4"), bytes);
    EXPECT_EQ(RemoteNames(), std::set<std::string>{"a.mp4"});
    EXPECT_THAT(Verbs("DELE"), ElementsAre("DELE up/a.mp4"));
    EXPECT_THAT(EventsLike("published"), ElementsAre("published up/a.mp4 from up/.a.mp4.part replacing"));
}

TEST_F(DeliveryTest, AFailedFileLeavesNeitherAPartUnderItsNameNorATemporary) {
    struct Case {
        const char* what;
        const char* switches;
        const char* verify;
    };
    // A count of 100 is far above the three attempts a file gets, so no attempt can succeed. The
    // file's 524288 bytes also reach well past the 65536 after which the connection is dropped, so
    // a real part is left to be cleaned up.
    const Case cases[] = {
        {"every store's connection killed", R"({"drop_data": {"count": 100, "after": 65536}})", "size"},
        {"every rename refused", R"({"refuse_rename": 550})", "size"},
        {"every store changed", R"({"digests": ["XSHA256"], "corrupt": {"count": 100, "at": 0}})", "digest"},
    };
    const std::string bytes = Pattern(512 * 1024, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.SetSwitches(c.switches);
        VCommandUnderTest run;
        run.Apply(settings);
        Deliver(run, {{"publish", "rename"}, {"verify", c.verify}});
        run.AddFile(LocalFile("a.mp4", bytes));
        EXPECT_EQ(run.Command().Execute(), V_E_FTP);
        // Also what lets the cases share one file name: each starts from the empty folder that the
        // one before it had to leave.
        EXPECT_THAT(RemoteNames(), IsEmpty()) << "nothing under the final name, no temporary";
    }
}

TEST_F(DeliveryTest, ATemporaryLeftForTheNextRunIsFinishedByItWhenADigestChecksIt) {
    // Every attempt's connection killed: the part stays for the next run, whose digest will
    // check the whole file; that run goes on from it.
    const std::string bytes = Pattern(1024 * 1024, 11);
    server.SetSwitches(R"({"digests": ["HASH"], "drop_data": {"count": 100, "after": 262144}})");
    // With a single attempt, cut at 262144 of 1048576 bytes, the part on the server is exactly
    // what the one store left. The settings have changed since SetUp, so they are applied again.
    settings.retries = 0;
    command.Apply(settings);
    Deliver(command, {{"publish", "rename"}, {"verify", "digest"}});
    command.AddFile(LocalFile("a.mp4", bytes));
    EXPECT_EQ(command.Command().Execute(), V_E_FTP);
    EXPECT_THAT(EventsLike("temporary"), ElementsAre("temporary up/.a.mp4.part kept"));
    // Unlike the cut store in the test before, which was checked by size and left nothing, the
    // part may stay here because a digest will judge the finished file.
    EXPECT_EQ(RemoteNames(), std::set<std::string>{".a.mp4.part"});

    server.SetSwitches(R"({"digests": ["HASH"]})");
    VCommandUnderTest next;
    next.Apply(settings);
    Deliver(next, {{"publish", "rename"}, {"verify", "digest"}});
    // The local file is handed over as it lies and not written again, so the second run meets the
    // same file the part came from.
    next.AddFile(local.Path() / "a.mp4");
    EXPECT_EQ(next.Command().Execute(), V_OK);
    EXPECT_EQ(ReadFileBytes(server.Root() / "up" / "a.mp4"), bytes);
    EXPECT_EQ(RemoteNames(), std::set<std::string>{"a.mp4"});
    if (kClientRestarts) {
        // The log covers both runs, but the first had no part to go on from, so the REST belongs
        // to the second.
        EXPECT_THAT(Verbs("REST"), Not(IsEmpty())) << "gone on from the part";
    }
}

TEST_F(DeliveryTest, SkipSameSendsNoStoreForAFolderThatArrivedBefore) {
    const fs::path folder = local.Path() / "season";
    fs::create_directories(folder / "extras");
    WriteFileBytes(folder / "a.mp4", Pattern(9000, 1));
    WriteFileBytes(folder / "extras" / "b.srt", Pattern(300, 2));
    server.SetSwitches(R"({"digests": ["HASH"]})");
    for (const char* verify : {"size", "digest"}) {
        SCOPED_TRACE(verify);
        // Each way of checking starts with nothing on the server, so run 0 has to send both files,
        // the nested one included, and run 1 neither.
        fs::remove_all(server.Root() / "up" / "season");
        for (int run = 0; run < 2; ++run) {
            VCommandUnderTest upload;
            upload.Apply(settings);
            Deliver(upload, {{"existing", "skip-same"}, {"verify", verify}});
            upload.AddFile(folder);
            // The log keeps the stores of all runs, so each run is judged by how many it adds.
            const std::size_t before = server.CommandsNamed("STOR").size();
            EXPECT_EQ(upload.Command().Execute(), V_OK);
            EXPECT_EQ(server.CommandsNamed("STOR").size() - before, run == 0 ? 2u : 0u) << "run " << run;
        }
        // A file that changed is sent again.
        WriteFileBytes(folder / "a.mp4", Pattern(9000, 3));
        VCommandUnderTest changed;
        changed.Apply(settings);
        Deliver(changed, {{"existing", "skip-same"}, {"verify", verify}});
        changed.AddFile(folder);
        const std::size_t before = server.CommandsNamed("STOR").size();
        EXPECT_EQ(changed.Command().Execute(), V_OK);
        // Of the same size: only the digest tells it apart.
        EXPECT_EQ(server.CommandsNamed("STOR").size() - before, std::string(verify) == "digest" ? 1u : 0u);
        // Puts the first content back for the next pass. Otherwise that pass would upload the
        // changed content from the start, the later rewrite would alter nothing, and the digest
        // would rightly find no file to send.
        WriteFileBytes(folder / "a.mp4", Pattern(9000, 1));
    }
}

}  // namespace
}  // namespace Marigold::Testing
