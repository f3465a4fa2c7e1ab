// The delivery settings in the transfer's steps, on a replaced FTP client: which check
// follows each store (size, the server's digest, none), a temporary name renamed once
// checked and never left behind, a file already there left alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fakes/CommandOnFakeClient.h"
#include "FTP/host/IVTransferCancel.h"
#include "support/RecordingTransferEvents.h"

namespace Marigold::Testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

// Uploads one file at a time through the command and compares the calls the fake client received,
// and the events recorded, with exact lists. Run is the common path: it connects, uploads,
// disconnects and returns the calls in between. Tests choose the delivery settings with Deliver
// and script the fakes beforehand; queued answers are used up first, after which the fixture's
// standing answers apply. Settings and standing answers last through a test, so later steps build
// on earlier ones.
const std::string kSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kOtherSha = "0000000000000000000000000000000000000000000000000000000000000000";
// Offers three hash algorithms; the tests below expect sha-256 to be the one asked for.
const std::vector<std::string> kHashFeatures = {"SIZE", "REST STREAM", "HASH SHA-1;SHA-256*;MD5"};

class DeliveryStepsTest : public CommandOnFakeClient {
protected:
    // The timeouts are shared beyond this fixture, so the old ones are kept first and put back in
    // the destructor.
    DeliveryStepsTest() : CommandOnFakeClient(u"up"), saved_(VGetFtpTimeouts()) {
        services_->SetTransferEvents(&events);
        VFtpTimeouts timeouts = saved_;
        // Waits between attempts are counted in this unit, so the default retry-wait of 2 passes
        // in two milliseconds.
        timeouts.retryWaitUnit = std::chrono::milliseconds(1);
        VSetFtpTimeouts(timeouts);
        client.localSize = 1000;
        // By default the server agrees with the local file in size and digest, so a test only
        // scripts where they differ. The second value is the reply code, 0 for no refusal.
        client.sizeAnswer = {1000, 0};
        client.localDigest = kSha;
        client.digestAnswer = {kSha, 0};
        localFiles.fileSize = 1000;
        localFiles.fileDigest = kSha;
    }
    ~DeliveryStepsTest() override {
        VSetFtpTimeouts(saved_);
        // The events object is destroyed before the base class releases the command and the
        // services, so it is detached while it still exists.
        services_->SetTransferEvents(nullptr);
    }
    void Deliver(const char* key, const char* value) {
        // A failing ASSERT leaves only this helper, so the test goes on; the message names the
        // pair that was refused.
        ASSERT_TRUE(settings_->SetDeliveryText(*VFindDeliveryRow(key), value)) << key << "=" << value;
    }
    // One file's upload on a connection of its own; the client's calls after the
    // connection, the close left out.
    std::vector<std::string> Run(VResult expected = V_OK) {
        // Cleared at the start, so that each Run returns its own calls and its events can still be
        // read afterwards.
        client.calls.clear();
        events.lines.clear();
        auto session = command_->Connect();
        EXPECT_NE(session, nullptr);
        if (!session) return {};
        EXPECT_EQ(command_->Upload(session.get(), kLocalA, false), expected);
        command_->Disconnect(std::move(session));
        std::vector<std::string> calls;
        for (const std::string& call : client.calls)
            if (call.rfind("Open", 0) != 0 && call.rfind("Connect", 0) != 0 && call.rfind("Close", 0) != 0 &&
                call.rfind("SetObserver", 0) != 0)
                calls.push_back(call);
        return calls;
    }
    std::vector<std::string> EventsLike(const std::string& start) const {
        std::vector<std::string> found;
        for (const std::string& line : events.lines)
            if (line.rfind(start, 0) == 0) found.push_back(line);
        return found;
    }

    RecordingEvents events;

private:
    VFtpTimeouts saved_;
};

TEST_F(DeliveryStepsTest, EachVerifyModeMakesItsCheckAfterTheStore) {
    struct Case {
        const char* what;
        const char* verify;
        // Without a value the server does not know FEAT at all, which is different from a list
        // that names no digest.
        std::optional<std::vector<std::string>> features;
        std::vector<std::string> calls;
        std::string done;
        bool digestUnavailable;
    };
    // The check is chosen before the store: Feat comes first, and the algorithm found is already
    // named in the Put, which hashes as it sends. Of XMD5, XSHA1 and XCRC the choice is XSHA1.
    // With nothing usable the size is checked instead, and the upload still succeeds.
    const Case cases[] = {
        {"size", "size", kHashFeatures, {"Put up/a.mp4", "Size up/a.mp4"}, "done up/a.mp4 1000 size", false},
        {"off: the store and nothing after it", "off", kHashFeatures, {"Put up/a.mp4"}, "done up/a.mp4 1000", false},
        {"digest by HASH",
         "digest",
         kHashFeatures,
         {"Feat", "Put up/a.mp4 hashing sha-256", "Digest HASH sha-256 up/a.mp4"},
         "done up/a.mp4 1000 sha-256",
         false},
        {"digest by the strongest older command",
         "digest",
         std::vector<std::string>{"XMD5", "XSHA1", "XCRC"},
         {"Feat", "Put up/a.mp4 hashing sha-1", "Digest XSHA1 sha-1 up/a.mp4"},
         "done up/a.mp4 1000 sha-1",
         false},
        {"digest on a server with none: the size, said once",
         "digest",
         std::vector<std::string>{"SIZE", "MDTM"},
         {"Feat", "Put up/a.mp4", "Size up/a.mp4"},
         "done up/a.mp4 1000 size",
         true},
        {"digest on a server without FEAT",
         "digest",
         std::nullopt,
         {"Feat", "Put up/a.mp4", "Size up/a.mp4"},
         "done up/a.mp4 1000 size",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Deliver("verify", c.verify);
        client.features = c.features;
        // The count the done events show. Tests that leave it unset see 0 there, although the file
        // is 1000 bytes.
        client.putSize = 1000;
        EXPECT_THAT(Run(), ElementsAreArray(c.calls));
        EXPECT_THAT(EventsLike("done"), ElementsAre(c.done));
        // Said only where a digest was asked for and could not be had, not in the cases with size
        // or off.
        EXPECT_EQ(EventsLike("digest unavailable").size(), c.digestUnavailable ? 1u : 0u);
        EXPECT_THAT(ReportTexts(), IsEmpty());
        // Reports gather on the services across runs, so they are cleared before the next case.
        services_->ClearReports();
    }
}

TEST_F(DeliveryStepsTest, ADigestThatDiffersIsAFailedAttemptWithBothValuesAndItsOwnCode) {
    Deliver("verify", "digest");
    client.features = kHashFeatures;
    settings_->SetRetries(1);
    // Only one wrong answer is queued. The second attempt gets the standing digest, which matches,
    // so Run succeeds after storing the file twice.
    client.digestAnswers = {{kOtherSha, 0}};
    EXPECT_THAT(Run(), ElementsAre("Feat", "Put up/a.mp4 hashing sha-256", "Digest HASH sha-256 up/a.mp4",
                                   "Put up/a.mp4 hashing sha-256", "Digest HASH sha-256 up/a.mp4"));
    const std::string both = "\"sha-256 here " + kSha + ", on the server " + kOtherSha + "\"";
    EXPECT_THAT(EventsLike("attempt"), ElementsAre("attempt 1 failed 20002 reply 0 " + both + " again"));

    // Never right: given up with the code of its own, which the message shows.
    client.digestAnswers = {{kOtherSha, 0}, {kOtherSha, 0}};
    // One retry means two attempts, and both now get the wrong digest.
    Run(V_E_FTP);
    EXPECT_THAT(EventsLike("failed"), ElementsAre("failed up/a.mp4 after 2 code 20002 reply 0 " + both));
    EXPECT_THAT(ReportTexts(), ElementsAre(UploadFailure(VFtpError::kDigestMismatch)));
}

TEST_F(DeliveryStepsTest, AServerThatWillNotDigestAFileHasItsSizeChecked) {
    Deliver("verify", "digest");
    client.features = kHashFeatures;
    // The server offers HASH but answers 550 for this file. That is not a mismatch: the size check
    // takes over within the same attempt, and the file is not stored again.
    client.digestAnswers = {{"", 550}};
    client.putSize = 1000;
    EXPECT_THAT(Run(),
                ElementsAre("Feat", "Put up/a.mp4 hashing sha-256", "Digest HASH sha-256 up/a.mp4", "Size up/a.mp4"));
    EXPECT_THAT(EventsLike("digest unavailable"), ElementsAre("digest unavailable reply 550"));
    EXPECT_THAT(EventsLike("done"), ElementsAre("done up/a.mp4 1000 size"));
}

TEST_F(DeliveryStepsTest, RenameStoresUnderTheTemporaryNameAndRenamesOnceChecked) {
    struct Case {
        const char* what;
        // Each entry refuses one rename with that reply code; once the queue is empty renames
        // succeed.
        std::deque<std::uint32_t> renameRefusals;
        std::vector<std::string> calls;
        std::vector<std::string> published;
    };
    // The file in the way is deleted only after a refused rename, and by then the new one is
    // stored and its size checked. With {553} the first rename fails, the old file goes and the
    // second rename finds an empty queue.
    const Case cases[] = {
        {"renamed",
         {},
         {"Put up/.a.mp4.part", "Size up/.a.mp4.part", "Rename up/.a.mp4.part up/a.mp4"},
         {"published up/a.mp4 from up/.a.mp4.part"}},
        {"onto a file the server will not rename onto: that one goes first",
         {553},
         {"Put up/.a.mp4.part", "Size up/.a.mp4.part", "Rename up/.a.mp4.part up/a.mp4", "Delete up/a.mp4",
          "Rename up/.a.mp4.part up/a.mp4"},
         {"published up/a.mp4 from up/.a.mp4.part replacing"}},
    };
    Deliver("publish", "rename");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        client.renameRefusals = c.renameRefusals;
        EXPECT_THAT(Run(), ElementsAreArray(c.calls));
        EXPECT_THAT(EventsLike("published"), ElementsAreArray(c.published));
        EXPECT_THAT(EventsLike("done"), ElementsAre("done up/a.mp4 0 size")) << "the final name in the events";
    }
}

TEST_F(DeliveryStepsTest, AFailedFileLeavesNoTemporaryBehind) {
    struct Case {
        const char* what;
        std::int32_t retries;
        std::deque<bool> puts;
        std::uint32_t putError;
        std::deque<std::uint32_t> renameRefusals;
        std::vector<std::string> calls;
        std::string left;
    };
    // What happens to the temporary depends on the failure. After a refusal it is deleted within
    // the attempt; after a lost connection it is left for the next store to replace, and only the
    // last attempt's is deleted. The rename case needs four refusals because each of its two
    // attempts renames twice, before and after deleting the final name.
    const Case cases[] = {
        {"a refused store",
         0,
         {false},
         550,
         {},
         {"Put up/.a.mp4.part", "Delete up/.a.mp4.part"},
         "temporary up/.a.mp4.part removed"},
        {"a refused rename, tried again and refused again",
         1,
         {},
         0,
         {553, 553, 553, 553},
         {"Put up/.a.mp4.part", "Size up/.a.mp4.part", "Rename up/.a.mp4.part up/a.mp4", "Delete up/a.mp4",
          "Rename up/.a.mp4.part up/a.mp4", "Delete up/.a.mp4.part", "Put up/.a.mp4.part", "Size up/.a.mp4.part",
          "Rename up/.a.mp4.part up/a.mp4", "Delete up/a.mp4", "Rename up/.a.mp4.part up/a.mp4",
          "Delete up/.a.mp4.part"},
         "temporary up/.a.mp4.part removed"},
        {"a lost connection: the next attempt replaces it, the last one's is removed",
         1,
         {false, false},
         12031,
         {},
         {"Put up/.a.mp4.part", "Put up/.a.mp4.part", "Delete up/.a.mp4.part"},
         "temporary up/.a.mp4.part removed"},
    };
    Deliver("publish", "rename");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settings_->SetRetries(c.retries);
        // The queues are set anew for each case, so that nothing left unused by one can answer for
        // the next.
        client.putResults = c.puts;
        client.putError = client.putReply = c.putError;
        client.renameRefusals = c.renameRefusals;
        EXPECT_THAT(Run(V_E_FTP), ElementsAreArray(c.calls));
        // Exactly one such event, even in the case that deletes the temporary twice.
        EXPECT_THAT(EventsLike("temporary"), ElementsAre(c.left));
        EXPECT_THAT(client.calls, Not(Contains("Rename up/.a.mp4.part up/a.mp4 done")));
    }
}

TEST_F(DeliveryStepsTest, ATemporaryIsGoneOnFromOnlyWhenADigestChecksTheWholeFile) {
    Deliver("publish", "rename");
    client.features = kHashFeatures;
    client.failuresInterrupt = true;
    // verify=size: an earlier run's temporary is not looked at; the store replaces it.
    client.sizeAnswers = {{1000, 0}};
    // The queued 1000 answers the check after the store. No Size comes before the Put, which is
    // what shows that an older temporary was not asked about.
    EXPECT_THAT(Run(), ElementsAre("Put up/.a.mp4.part", "Size up/.a.mp4.part", "Rename up/.a.mp4.part up/a.mp4"));

    // verify=digest: the temporary's 400 bytes are gone on from, the digest covering all.
    Deliver("verify", "digest");
    // Now the first Size call comes before the Put: 400 bytes are there, so sending starts at 400.
    // The size check afterwards is not needed, as the digest covers the old bytes and the new.
    client.sizeAnswers = {{400, 0}};
    EXPECT_THAT(Run(), ElementsAre("Feat", "Size up/.a.mp4.part", "Put up/.a.mp4.part from 400 hashing sha-256",
                                   "Digest HASH sha-256 up/.a.mp4.part", "Rename up/.a.mp4.part up/a.mp4"));
    EXPECT_THAT(EventsLike("resumed"), ElementsAre("resumed up/a.mp4 at 400/?"));

    // And a part this run leaves after a lost connection is kept for the next one.
    settings_->SetRetries(0);
    // With 550 there is nothing to go on from, so the Put below has no starting offset.
    client.sizeAnswers = {{0, 550}};
    client.putResults = {false};
    client.putError = 12031;
    // No Delete follows, unlike with verify=size: the next run can trust a digest of the whole to
    // find a bad beginning.
    EXPECT_THAT(Run(V_E_FTP), ElementsAre("Feat", "Size up/.a.mp4.part", "Put up/.a.mp4.part hashing sha-256"));
    EXPECT_THAT(EventsLike("temporary"), ElementsAre("temporary up/.a.mp4.part kept"));

    // A temporary that is not there (550) tells nothing of the server's sizes: a file whose
    // digest the server will not give is still checked by its size.
    client.sizeAnswers = {{std::nullopt, 550}, {1000, 0}};
    client.digestAnswers = {{"", 550}};
    // An empty queue lets stores succeed again, even though putError still holds the code from the
    // step before.
    client.putResults = {};
    EXPECT_THAT(Run(), ElementsAre("Feat", "Size up/.a.mp4.part", "Put up/.a.mp4.part hashing sha-256",
                                   "Digest HASH sha-256 up/.a.mp4.part", "Size up/.a.mp4.part",
                                   "Rename up/.a.mp4.part up/a.mp4"));
    EXPECT_THAT(EventsLike("done"), ElementsAre("done up/a.mp4 0 size"));
}

TEST_F(DeliveryStepsTest, ACancelRemovesTheTemporaryWithTheCleanUpItselfNotCancelled) {
    Deliver("publish", "rename");
    // Would allow four attempts, so a single Put in the calls shows that the cancel also ends the
    // retrying.
    settings_->SetRetries(3);
    client.putResults = {false};
    client.putError = 12031;
    // Runs during the store, so the cancel arrives while the upload is under way. The store then
    // fails with 12031, but the failure must be told as the cancel, 12017.
    client.onPut = [this](const FakeFtpClient::Put&) {
        void* cancel = nullptr;
        ASSERT_EQ(command_->QueryInterface(IID_IVTransferCancel, &cancel), V_OK);
        static_cast<IVTransferCancel*>(cancel)->CancelTransfers();
        // QueryInterface handed out a reference, which is given back here.
        static_cast<IVTransferCancel*>(cancel)->Release();
    };
    // The Delete still goes out after the cancel; if clean-up obeyed it too, the temporary would
    // stay on the server.
    EXPECT_THAT(Run(V_E_FTP), ElementsAre("Put up/.a.mp4.part", "Delete up/.a.mp4.part"));
    EXPECT_THAT(EventsLike("failed"), ElementsAre("failed up/a.mp4 after 1 code 12017"));
    EXPECT_THAT(EventsLike("temporary"), ElementsAre("temporary up/.a.mp4.part removed"));
    EXPECT_THAT(ReportTexts(), ElementsAre(UploadFailure(VFtpError::kOperationCancelled)));
}

TEST_F(DeliveryStepsTest, SkipSameLeavesAFileTheServerHoldsAlready) {
    struct Case {
        const char* what;
        const char* verify;
        // What the look before the store finds, not what the check after it gets.
        FakeFtpClient::SizeAnswer remote;
        std::string remoteDigest;
        std::vector<std::string> calls;
        std::string outcome;
    };
    // With verify=size an equal size is enough to skip the file. With verify=digest it is not: the
    // server's digest must match too, and if it differs the file is stored and its digest asked
    // for again.
    const Case cases[] = {
        {"the same size", "size", {1000, 0}, kSha, {"Size up/a.mp4"}, "already there up/a.mp4 1000 size"},
        {"another size",
         "size",
         {999, 0},
         kSha,
         {"Size up/a.mp4", "Put up/a.mp4", "Size up/a.mp4"},
         "done up/a.mp4 0 size"},
        {"not there",
         "size",
         {std::nullopt, 550},
         kSha,
         {"Size up/a.mp4", "Put up/a.mp4", "Size up/a.mp4"},
         "done up/a.mp4 0 size"},
        {"the same size and digest",
         "digest",
         {1000, 0},
         kSha,
         {"Feat", "Size up/a.mp4", "Digest HASH sha-256 up/a.mp4"},
         "already there up/a.mp4 1000 sha-256"},
        {"the same size, another digest",
         "digest",
         {1000, 0},
         kOtherSha,
         {"Feat", "Size up/a.mp4", "Digest HASH sha-256 up/a.mp4", "Put up/a.mp4 hashing sha-256",
          "Digest HASH sha-256 up/a.mp4"},
         "done up/a.mp4 0 sha-256"},
    };
    Deliver("existing", "skip-same");
    client.features = kHashFeatures;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Deliver("verify", c.verify);
        // One answer each, used by the look before the store. In the case with 999 the file is
        // sent, and the check afterwards gets the standing 1000 and passes.
        client.sizeAnswers = {c.remote};
        client.digestAnswers = {{c.remoteDigest, 0}};
        EXPECT_THAT(Run(), ElementsAreArray(c.calls));
        // The first four letters, "done" or "alre", select the kind of event, and there must be
        // exactly one.
        EXPECT_THAT(EventsLike(c.outcome.substr(0, 4)), ElementsAre(c.outcome));
    }
    // A skipped file is never sent, so no digest comes from a Put; the local one has to be read
    // from the file itself.
    EXPECT_THAT(localFiles.digestsRead, Contains(Utf8Of(UTF16String(kLocalA)) + " sha-256"))
        << "the local file read for its digest";
}

TEST_F(DeliveryStepsTest, TheTestFileIsAlwaysSent) {
    Deliver("existing", "skip-same");
    // Server and local file agree on 52 bytes, so skip-same alone would leave the file out. The
    // Put must come all the same, since a connection test that sends nothing would not show that
    // storing works.
    client.sizeAnswers = {{52, 0}, {52, 0}};
    client.localSize = 52;
    localFiles.fileSize = 52;
    EXPECT_TRUE(command_->TestConnection());
    EXPECT_THAT(client.calls, Contains(::testing::StartsWith("Put ")));
}

}  // namespace
}  // namespace Marigold::Testing
