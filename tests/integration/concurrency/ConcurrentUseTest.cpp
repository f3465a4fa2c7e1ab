// The host's threads on the module while an upload runs against a real server: property
// edits on other commands that share the settings record, queries on the running command,
// and commands made and released around it. Run under ThreadSanitizer as well (every test
// name here holds "Concurrent", which the sanitizer job selects).
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/integration/TransferFixture.h"
#include "FTP/boundary/IVPostEncodeCmd.h"
#include "FTP/boundary/VRef.h"
#include "FTP/cipher/VStoredText.h"
#include "FTP/command/VPropertyIDs.h"
#include "FTP/host/TUQPropertyClasses.h"
#include "FTP/settings/CVFTPSettings.h"

namespace Marigold::Testing {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

// The property values as the host sets them through a vault: the value's bytes, which
// the vault's property takes and the mediator turns into a call of the change handler.
VResult SetText(IVPropertyVault& vault, std::uint32_t id, const std::u16string& text) {
    return vault.SetPropertyValue(id, text.data(), static_cast<std::uint32_t>(text.size() * sizeof(char16_t)));
}
VResult SetNumber(IVPropertyVault& vault, std::uint32_t id, std::int32_t value) {
    return vault.SetPropertyValue(id, &value, sizeof value);
}
VResult SetFlag(IVPropertyVault& vault, std::uint32_t id, bool value) {
    const std::uint8_t byte = value ? 1 : 0;
    return vault.SetPropertyValue(id, &byte, sizeof byte);
}
std::u16string StoredText(const std::u16string& clear) {
    const UTF16String stored = ToStoredText(clear.c_str());
    return std::u16string(stored.c_str(), stored.length());
}

std::u16string TextOf(IVPropertyVault& vault, std::uint32_t id) {
    VRef<IVProperty> property;
    if (vault.GetPropertyByID(id, property.Put()) != V_OK || !property) return u"<missing>";
    std::uint32_t size = 0;
    property->GetValueBytes(nullptr, &size);
    std::u16string text(size / sizeof(char16_t), u'\0');
    property->GetValueBytes(text.data(), &size);
    return text;
}

// Threads that run a body over and over until told to stop, each at least once.
class VRepeatingThreads {
public:
    ~VRepeatingThreads() { Stop(); }
    template <class Body>
    void Start(Body body) {
        threads_.emplace_back([this, body]() mutable {
            std::uint64_t round = 0;
            do body(round++);
            while (!stop_.load());
            rounds_ += round;
        });
    }
    // The rounds made by all the threads.
    std::uint64_t Stop() {
        stop_ = true;
        for (std::thread& thread : threads_)
            if (thread.joinable()) thread.join();
        return rounds_.load();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> rounds_{0};
    std::vector<std::thread> threads_;
};

// One host: a services manager and the module's iterator, which makes commands as the
// host asks for them. Every command of a test shares the one settings record.
class ConcurrentTest : public ::testing::Test {
protected:
    ConcurrentTest() : services_(VRef<Host::VServicesManager>::Adopt(new Host::VServicesManager())) {
        EXPECT_EQ(VGetPostEncodeCmdIterator(iterator_.Put(), services_.Get()), V_OK);
        fs::create_directory(server.Root() / "up");
    }

    VRef<IVPostEncodeCmd> NewCommand() {
        VRef<IVPostEncodeCmd> command;
        EXPECT_EQ(iterator_->GetCommand(0, command.Put()), V_OK);
        return command;
    }

    static VRef<IVPropertyVault> VaultOf(IVPostEncodeCmd& command) {
        VRef<IVPropertyVault> vault;
        EXPECT_EQ(command.GetPropertyVault(vault.Put()), V_OK);
        return vault;
    }

    // The server's address and login, set through a command's sheet.
    void Configure(IVPostEncodeCmd& command, std::int32_t retries) {
        const VRef<IVPropertyVault> vault = VaultOf(command);
        EXPECT_EQ(SetText(*vault, kPropServer, u"127.0.0.1"), V_OK);
        EXPECT_EQ(SetNumber(*vault, kPropPort, server.Port()), V_OK);
        EXPECT_EQ(SetText(*vault, kPropUser, User()), V_OK);
        EXPECT_EQ(SetText(*vault, kPropPassword, Password()), V_OK);
        EXPECT_EQ(SetNumber(*vault, kPropRetries, retries), V_OK);
    }

    std::u16string User() const { return U16(server.User()); }
    std::u16string Password() const { return U16(server.Password()); }

    fs::path LocalFile(const std::string& name, const std::string& bytes) {
        const fs::path path = local.Path() / name;
        WriteFileBytes(path, bytes);
        return path;
    }

    static void Add(IVPostEncodeCmd& command, const fs::path& path) {
        const std::u16string units = path.u16string();
        ASSERT_EQ(command.AddFile(kPostEncodeFileKindOutput, units.c_str()), V_OK);
    }

    static std::uint32_t StateOf(IVPostEncodeCmd& command) {
        std::uint32_t state = 0;
        EXPECT_EQ(command.GetState(&state), V_OK);
        return state;
    }

    std::vector<Host::VErrorReport> Reports() const { return services_->Reports(); }
    Host::VServicesManager& Services() { return *services_; }

    VScopedRetryWaits shortWaits;  // its refusals (451) are about the edits, not the waits
    VFtpTestServer server;
    VScratchDirectory local{"ftp-concurrent"};

private:
    VRef<Host::VServicesManager> services_;
    VRef<IVPostEncodeCmdIterator> iterator_;
};

// Two other commands edit the remote directory, the retries and the trash flag through
// their sheets while the third uploads; the upload reads all three at every file (the
// retries at every refused attempt). Each file lands whole under one of the directories
// the edits name, and the run succeeds, since every retries value written allows the
// five refusals the server makes.
TEST_F(ConcurrentTest, ConcurrentPropertyEditsOnTwoCommandsDuringAnUpload) {
    VRef<IVPostEncodeCmd> uploader = NewCommand();
    VRef<IVPostEncodeCmd> first = NewCommand();
    VRef<IVPostEncodeCmd> second = NewCommand();
    Configure(*uploader, 5);
    server.SetSwitches(R"({"refuse_stor": {"count": 5, "code": 451}})");

    constexpr int kFiles = 24;
    std::vector<std::string> names, contents;
    for (int i = 0; i < kFiles; ++i) {
        names.push_back("edited-" + std::to_string(i) + ".mp4");
        contents.push_back(Pattern(20000 + 977 * i, i));
        Add(*uploader, LocalFile(names.back(), contents.back()));
    }

    const std::u16string directories[] = {u"up", u"", u"up/"};
    std::atomic<int> failedEdits{0};
    VRepeatingThreads editors;
    const VRef<IVPropertyVault> firstVault = VaultOf(*first);
    const VRef<IVPropertyVault> secondVault = VaultOf(*second);
    editors.Start([&](std::uint64_t round) {
        IVPropertyVault& vault = *firstVault;
        if (SetText(vault, kPropRemoteDirectory, directories[round % 3]) != V_OK) ++failedEdits;
        if (SetNumber(vault, kPropRetries, static_cast<std::int32_t>(5 + round % 16)) != V_OK) ++failedEdits;
        if (SetFlag(vault, kPropMoveToRecycleBin, round % 2 == 0) != V_OK) ++failedEdits;
    });
    editors.Start([&](std::uint64_t round) {
        IVPropertyVault& vault = *secondVault;
        // The hidden copy, as a restored preset sets it: deciphered into the setting.
        if (SetText(vault, kPropRemoteDirectoryCopy, StoredText(directories[(round + 1) % 3])) != V_OK) ++failedEdits;
        if (SetNumber(vault, kPropRetries, static_cast<std::int32_t>(20 - round % 16)) != V_OK) ++failedEdits;
        if (SetFlag(vault, kPropMoveToRecycleBin, round % 3 == 0) != V_OK) ++failedEdits;
    });

    const VResult result = uploader->Execute();
    RecordProperty("edit_rounds", static_cast<int>(editors.Stop()));

    EXPECT_EQ(result, V_OK);
    EXPECT_THAT(Reports(), IsEmpty());
    EXPECT_EQ(failedEdits.load(), 0);
    EXPECT_EQ(StateOf(*uploader), kCommandStateDisconnected);
    EXPECT_EQ(server.CommandsNamed("STOR").size(), static_cast<std::size_t>(kFiles + 5));
    const fs::path trash = std::getenv("TESTS_TRASH_DIR");
    for (int i = 0; i < kFiles; ++i) {
        const fs::path atRoot = server.Root() / names[i];
        const fs::path inUp = server.Root() / "up" / names[i];
        ASSERT_NE(fs::exists(atRoot), fs::exists(inUp)) << names[i] << " is on the server exactly once";
        EXPECT_EQ(ReadFileBytes(fs::exists(atRoot) ? atRoot : inUp), contents[i]) << names[i];
        // Trashed or not, as the flag stood after its upload; never lost.
        const fs::path kept = local.Path() / names[i];
        ASSERT_NE(fs::exists(kept), fs::exists(trash / names[i])) << names[i];
        EXPECT_EQ(ReadFileBytes(fs::exists(kept) ? kept : trash / names[i]), contents[i]) << names[i];
    }
}

// Connect reads the server, port, user and password while two other commands switch
// them to wrong values and back. Each run either logs in and delivers its file, or fails
// to connect with the one report that a failed connection makes; once the edits have
// ended on the right values, a run succeeds.
TEST_F(ConcurrentTest, ConcurrentLoginEditsWhileRunsConnect) {
    VRef<IVPostEncodeCmd> first = NewCommand();
    VRef<IVPostEncodeCmd> second = NewCommand();
    Configure(*first, 0);
    const VRefusingPort refusing;

    VRepeatingThreads editors;
    std::atomic<int> failedEdits{0};
    const VRef<IVPropertyVault> firstVault = VaultOf(*first);
    const VRef<IVPropertyVault> secondVault = VaultOf(*second);
    // Each round writes wrong values and then the right ones, and rests on the right ones.
    editors.Start([&](std::uint64_t round) {
        IVPropertyVault& vault = *firstVault;
        if (SetNumber(vault, kPropPort, refusing.Port()) != V_OK) ++failedEdits;
        if (round % 2 == 0 && SetText(vault, kPropServer, u"") != V_OK) ++failedEdits;
        if (SetText(vault, kPropServer, u"127.0.0.1") != V_OK) ++failedEdits;
        if (SetNumber(vault, kPropPort, server.Port()) != V_OK) ++failedEdits;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    editors.Start([&](std::uint64_t) {
        IVPropertyVault& vault = *secondVault;
        if (SetText(vault, kPropUser, u"nobody") != V_OK) ++failedEdits;
        if (SetText(vault, kPropPasswordCopy, StoredText(u"wrong")) != V_OK) ++failedEdits;
        if (SetText(vault, kPropUser, User()) != V_OK) ++failedEdits;
        if (SetText(vault, kPropPasswordCopy, StoredText(Password())) != V_OK) ++failedEdits;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });

    constexpr int kRuns = 10;
    int succeeded = 0;
    for (int run = 0; run < kRuns; ++run) {
        Services().ClearReports();
        VRef<IVPostEncodeCmd> uploader = NewCommand();
        const std::string name = "login-" + std::to_string(run) + ".mp4";
        Add(*uploader, LocalFile(name, "run " + std::to_string(run)));
        const VResult result = uploader->Execute();
        const auto reports = Reports();
        if (result == V_OK) {
            ++succeeded;
            EXPECT_THAT(reports, IsEmpty()) << "run " << run;
            EXPECT_EQ(ReadFileBytes(server.Root() / name), "run " + std::to_string(run));
            EXPECT_EQ(StateOf(*uploader), kCommandStateDisconnected);
        } else {
            EXPECT_EQ(result, V_E_FTP) << "run " << run;
            ASSERT_EQ(reports.size(), 1u) << "run " << run;
            EXPECT_EQ(reports[0].code, V_E_FTP);
            EXPECT_EQ(Utf8(reports[0].text), kConnectionFailureText) << "run " << run;
            EXPECT_FALSE(fs::exists(server.Root() / name));
            EXPECT_EQ(StateOf(*uploader), kCommandStateReady);
        }
    }
    editors.Stop();
    EXPECT_EQ(failedEdits.load(), 0);
    RecordProperty("runs_that_logged_in", succeeded);

    // The last values written are the right ones: a new sheet shows them, and a run uses them.
    Services().ClearReports();
    VRef<IVPostEncodeCmd> last = NewCommand();
    Add(*last, LocalFile("login-last.mp4", "after the edits"));
    EXPECT_EQ(last->Execute(), V_OK);
    EXPECT_THAT(Reports(), IsEmpty());
    EXPECT_EQ(TextOf(*VaultOf(*last), kPropUser), User());
}

// GetState and the other queries that take no lock, from several threads while a run
// goes on: the state only ever reads 2, 3 or 4, moves forward, and ends at 4. The
// queries that take the command's lock are not held up by the transfer, which holds a
// lock of its own: while the server holds the run's STOR unanswered, every poller still
// completes locked calls. No clock is read; a call that waited for the transfer would
// never finish before the server lets the STOR go.
TEST_F(ConcurrentTest, ConcurrentQueriesWhileATransferRuns) {
    VRef<IVPostEncodeCmd> uploader = NewCommand();
    Configure(*uploader, 0);
    server.SetSwitches(R"({"hold": ["STOR"]})");
    for (int i = 0; i < 2; ++i) Add(*uploader, LocalFile("state-" + std::to_string(i) + ".mp4", Pattern(50000, i)));
    ASSERT_EQ(StateOf(*uploader), kCommandStateReady);

    constexpr int kPollers = 4;
    std::vector<std::vector<std::uint32_t>> seen(kPollers);
    std::vector<int> wrongAnswers(kPollers, 0);
    std::vector<std::atomic<long>> lockedCalls(kPollers);
    std::atomic<bool> running{true};
    std::vector<std::thread> pollers;
    IVPostEncodeCmd* command = uploader.Get();
    for (int p = 0; p < kPollers; ++p) {
        pollers.emplace_back([&, p] {
            do {
                std::uint32_t state = 0;
                if (command->GetState(&state) != V_OK) ++wrongAnswers[p];
                if (seen[p].empty() || seen[p].back() != state) seen[p].push_back(state);

                std::uint32_t identifier = 0, length = 0, known = 0;
                if (command->GetCommandID(&identifier) != V_OK || identifier != kFTPCommandID) ++wrongAnswers[p];
                if (command->GetDisplayName(nullptr, &length) != V_OK || length != 4) ++wrongAnswers[p];
                if (command->QueryKind(1, nullptr, nullptr, &known) != V_OK || known != 1) ++wrongAnswers[p];
                VRef<IVPropertyVault> vault;
                if (command->GetPropertyVault(vault.Put()) != V_OK || !vault) ++wrongAnswers[p];

                // QueryInterface and Release hold the command's lock.
                VRef<IVUnknown> unknown;
                if (command->QueryInterface(IID_IVUnknown, reinterpret_cast<void**>(unknown.Put())) != V_OK)
                    ++wrongAnswers[p];
                unknown.Reset();
                ++lockedCalls[p];
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            } while (running.load());
        });
    }
    VResult result = V_E_EXCEPTION;  // until the run answers
    std::thread run([&] { result = uploader->Execute(); });

    // Bounds that only a broken run reaches; the events are what is waited for.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (server.CommandsNamed("STOR").empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool held = !server.CommandsNamed("STOR").empty();
    std::vector<long> before(kPollers);
    for (int p = 0; p < kPollers; ++p) before[p] = lockedCalls[p].load();
    bool allMoved = false;
    while (held && !allMoved && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        allMoved = true;
        for (int p = 0; p < kPollers; ++p) allMoved = allMoved && lockedCalls[p].load() >= before[p] + 3;
    }
    const std::size_t storsWhileHeld = server.CommandsNamed("STOR").size();
    server.SetSwitches("{}");
    run.join();
    running = false;
    for (std::thread& poller : pollers) poller.join();

    ASSERT_TRUE(held) << "the run never reached its STOR";
    EXPECT_TRUE(allMoved) << "a locked call waited for the transfer";
    EXPECT_EQ(storsWhileHeld, 1u) << "the run was still in its first STOR";
    EXPECT_EQ(result, V_OK);
    EXPECT_THAT(Reports(), IsEmpty());
    EXPECT_EQ(StateOf(*uploader), kCommandStateDisconnected);
    bool connectedSeen = false;
    for (int p = 0; p < kPollers; ++p) {
        EXPECT_EQ(wrongAnswers[p], 0) << "poller " << p;
        for (const std::uint32_t state : seen[p])
            EXPECT_TRUE(state >= kCommandStateReady && state <= kCommandStateDisconnected) << state;
        EXPECT_TRUE(std::is_sorted(seen[p].begin(), seen[p].end())) << "poller " << p << " saw the state go back";
        connectedSeen = connectedSeen || std::count(seen[p].begin(), seen[p].end(), kCommandStateConnected) > 0;
    }
    EXPECT_TRUE(connectedSeen) << "state 3 was never seen during the run";
}

// Host threads make commands (each through an iterator of its own, or the shared one),
// look at their sheets and release them, while one command uploads. The record the
// uploader holds is the one they all get; it is never destroyed or saved in between,
// and nothing they took is left behind.
TEST_F(ConcurrentTest, ConcurrentCommandsMadeAndReleasedDuringAnUpload) {
    VRef<IVPostEncodeCmd> uploader = NewCommand();
    Configure(*uploader, 0);
    server.SetSwitches(R"({"delay": {"STOR": 0.1}})");
    std::vector<std::string> contents;
    for (int i = 0; i < 6; ++i) {
        contents.push_back(Pattern(40000 + i, 100 + i));
        Add(*uploader, LocalFile("made-" + std::to_string(i) + ".mp4", contents.back()));
    }

    CVFTPSettings* record = CVFTPSettings::Acquire(&Services());
    ASSERT_NE(record, nullptr);
    const std::uint32_t referencesBefore = record->ReferenceCount();
    const std::uint64_t propertiesBefore = VPropertyLibraryLiveObjects();
    const int locStringBefore = Services().Outstanding(kLocStringServiceName);
    const std::uint32_t servicesBefore = Services().ReferenceCount();
    const auto* blocks = dynamic_cast<Host::VMemoryBlockStore*>(Services().BlockStore().get());
    ASSERT_NE(blocks, nullptr);
    const std::size_t savesBefore = blocks->StoreCount();

    constexpr int kThreads = 8;
    std::vector<int> wrongAnswers(kThreads, 0);
    std::vector<int> made(kThreads, 0);
    std::atomic<bool> running{true};
    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t) {
        hosts.emplace_back([&, t] {
            do {
                VRef<IVPostEncodeCmd> command;
                if (t % 2 == 0) {
                    VRef<IVPostEncodeCmdIterator> own;
                    if (VGetPostEncodeCmdIterator(own.Put(), &Services()) != V_OK || !own ||
                        own->GetCommand(0, command.Put()) != V_OK)
                        ++wrongAnswers[t];
                } else {
                    command = NewCommand();
                }
                if (!command) continue;
                ++made[t];
                VRef<IVPropertyVault> vault;
                if (command->GetPropertyVault(vault.Put()) != V_OK || !vault) {
                    ++wrongAnswers[t];
                    continue;
                }
                // A new sheet starts from the shared record.
                if (TextOf(*vault, kPropServer) != u"127.0.0.1") ++wrongAnswers[t];
                if (TextOf(*vault, kPropUser) != User()) ++wrongAnswers[t];
                // An edit that changes nothing, as a host's sheet makes when it is shown.
                if (SetNumber(*vault, kPropRetries, 0) != V_OK) ++wrongAnswers[t];
            } while (running.load());
        });
    }
    const VResult result = uploader->Execute();
    running = false;
    for (std::thread& host : hosts) host.join();

    EXPECT_EQ(result, V_OK);
    EXPECT_THAT(Reports(), IsEmpty());
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(ReadFileBytes(server.Root() / ("made-" + std::to_string(i) + ".mp4")), contents[i]);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(wrongAnswers[t], 0) << "thread " << t;
        EXPECT_GT(made[t], 0) << "thread " << t;
    }
    EXPECT_EQ(CVFTPSettings::Acquire(&Services()), record) << "the record was never replaced";
    record->Release();
    EXPECT_EQ(record->ReferenceCount(), referencesBefore);
    EXPECT_EQ(VPropertyLibraryLiveObjects(), propertiesBefore);
    EXPECT_EQ(Services().Outstanding(kLocStringServiceName), locStringBefore);
    EXPECT_EQ(Services().ReferenceCount(), servicesBefore);
    EXPECT_EQ(blocks->StoreCount(), savesBefore) << "the record was saved, so it was destroyed, in between";
    record->Release();

    // The last holder saves the record once.
    uploader.Reset();
    EXPECT_EQ(blocks->StoreCount(), savesBefore + 1);
}

}  // namespace
}  // namespace Marigold::Testing
