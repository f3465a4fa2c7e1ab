// The shared settings record: its defaults, the persisted block it loads and saves, and
// its life across holders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "FTP/cipher/VStoredText.h"
#include "FTP/settings/CVFTPSettings.h"
#include "support/SpinBarrier.h"
#include "support/TestHost.h"

using namespace Marigold;

namespace {

// The block as another implementation lays it out, read without the module's code.
#pragma pack(push, 1)
struct BlockHeader {
    // Holds 64, which is the 68 bytes of this header less the four of this field. A block with 63
    // here is ignored as a whole.
    std::uint32_t fixedPartLength;
    std::uint8_t unused1[8];
    std::int32_t port;
    std::uint8_t unused2[28];
    std::int32_t retries;
    std::uint8_t flag;
    // Brings the lengths to offset 52: 48 for the flag, one byte of its own and these three.
    std::uint8_t unused3[3];
    // Counted in 16-bit units, not bytes, in the order server, directory, user, password. The
    // texts follow the header in that order without terminators.
    std::uint32_t lengths[4];
};
#pragma pack(pop)
// Packing leaves no gaps: 4 + 8 + 4 + 28 + 4 + 1 + 3 + 16 = 68. If a field is moved or resized,
// the asserts fail at compile time instead of the tests reading wrong offsets.
static_assert(sizeof(BlockHeader) == 68);
static_assert(offsetof(BlockHeader, port) == 12 && offsetof(BlockHeader, retries) == 44);
static_assert(offsetof(BlockHeader, flag) == 48 && offsetof(BlockHeader, lengths) == 52);

// Builds a block by hand from a header and the texts. Without lengths, texts must hold four
// entries, since all four are read for their sizes. The header is copied as it lies in memory, so
// the expected low-byte-first numbers need a little-endian machine.
std::vector<std::uint8_t> MakeBlock(std::int32_t port, std::int32_t retries, std::uint8_t flag,
                                    const std::vector<std::u16string>& texts, std::vector<std::uint32_t> lengths = {}) {
    // The braces zero the unused bytes, so that blocks built from the same values compare equal.
    BlockHeader header{};
    header.fixedPartLength = 64;
    header.port = port;
    header.retries = retries;
    header.flag = flag;
    // Given lengths replace the true counts, so a block can lie about its texts: {3, 0, 0, 0} with
    // the text "ab" claims one unit more than is there.
    for (int i = 0; i < 4; ++i)
        header.lengths[i] = lengths.empty() ? static_cast<std::uint32_t>(texts[i].size()) : lengths[i];
    std::vector<std::uint8_t> block(sizeof header);
    std::memcpy(block.data(), &header, sizeof header);
    for (const auto& text : texts)
        for (char16_t unit : text) {
            // Low byte first, so 's' becomes 73 00 whatever the machine's own order.
            block.push_back(static_cast<std::uint8_t>(unit & 0xFF));
            block.push_back(static_cast<std::uint8_t>(unit >> 8));
        }
    return block;
}

// A copy of everything the record holds, with texts of its own, so it can still be compared after
// the record is released.
struct Values {
    std::int32_t port;
    std::int32_t retries;
    std::uint8_t flag;
    std::u16string server, directory, user, password;
};

// Uses getters only, so a call does not make the record save; the test of when a record is saved
// relies on that.
Values Read(CVFTPSettings& settings) {
    Values values{};
    settings.GetPort(&values.port);
    settings.GetRetries(&values.retries);
    settings.GetMoveToRecycleBin(&values.flag);
    values.server = settings.Server().c_str();
    values.directory = settings.RemoteDirectory().c_str();
    values.user = settings.User().c_str();
    values.password = settings.Password().c_str();
    return values;
}

class SettingsRecordTest : public ::testing::Test {
protected:
    // Goes through the same store as the record's own saves and so adds to StoreCount, which the
    // tests counting saves have to allow for.
    void Store(const std::vector<std::uint8_t>& block) {
        store->Store(kFTPSettingsBlockTag, block.data(), static_cast<std::uint32_t>(block.size()));
    }
    std::vector<std::uint8_t> Stored() {
        // A missing block reads as an empty vector, so callers need no separate check for absence.
        return store->Fetch(kFTPSettingsBlockTag).value_or(std::vector<std::uint8_t>{});
    }

    VRef<Host::VServicesManager> services = Testing::NewServices();
    std::shared_ptr<Host::VMemoryBlockStore> store = std::make_shared<Host::VMemoryBlockStore>();
    void SetUp() override { services->SetBlockStore(store); }
};

TEST_F(SettingsRecordTest, NothingStoredGivesTheDefaults) {
    CVFTPSettings* settings = CVFTPSettings::Acquire(services.Get());
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->ReferenceCount(), 1u);
    const Values values = Read(*settings);
    EXPECT_EQ(values.port, 21);
    EXPECT_EQ(values.retries, 1);
    EXPECT_EQ(values.flag, 0);
    for (const auto* text : {&values.server, &values.directory, &values.user, &values.password}) EXPECT_EQ(*text, u"");
    // Set to 99 so that a getter leaving the length untouched would be noticed. The null buffer
    // asks for the length alone.
    std::uint32_t length = 99;
    settings->GetServer(nullptr, &length);
    EXPECT_EQ(length, 0u);
    settings->Release();
}

TEST_F(SettingsRecordTest, StoredBlocksLoadOrAreIgnored) {
    const Values defaults{21, 1, 0, u"", u"", u"", u""};
    auto withFirst = [](std::vector<std::uint8_t> block, std::uint8_t first) {
        // Changes only the low byte of the first number; the other three are zero, so 64 becomes
        // exactly 63.
        block[0] = first;
        return block;
    };
    auto truncated = [](std::vector<std::uint8_t> block, std::size_t size) {
        block.resize(size);
        return block;
    };
    auto extended = [](std::vector<std::uint8_t> block) {
        // Five bytes, an odd number, so the tail is not even a whole count of units.
        block.insert(block.end(), {'x', 0, 'y', 0, 1});
        return block;
    };
    // Goes into the block enciphered and must come back as "secret", whereas the case with "plain"
    // shows that a password not in stored form is given back as it is.
    const std::u16string stored = ToStoredText(u"secret").c_str();
    struct Case {
        const char* what;
        std::vector<std::uint8_t> block;
        Values expected;
    };
    // There are two grades of refusal. A wrong first value or a block shorter than the header
    // gives the defaults throughout; lengths that do not fit empty all four texts but keep the
    // numbers and the flag. In the wrapping case 0x80000000 + 0x80000000 is 0 in 32 bits, so a sum
    // kept in that width would look like a block without texts.
    const std::vector<Case> cases = {
        {"first value 63", withFirst(MakeBlock(990, 5, 1, {u"h", u"", u"", u""}), 63), defaults},
        {"68 bytes, no texts", MakeBlock(990, 5, 1, {u"", u"", u"", u""}), {990, 5, 1, u"", u"", u"", u""}},
        {"flag byte 2", MakeBlock(21, 1, 2, {u"", u"", u"", u""}), {21, 1, 1, u"", u"", u"", u""}},
        {"lengths that wrap in 32 bits",
         MakeBlock(990, 5, 0, {u"", u"", u"", u""}, {0x80000000u, 0x80000000u, 0, 0}),
         {990, 5, 0, u"", u"", u"", u""}},
        {"lengths beyond the block",
         MakeBlock(990, 5, 0, {u"ab", u"", u"", u""}, {3, 0, 0, 0}),
         {990, 5, 0, u"", u"", u"", u""}},
        {"shorter than the fixed part", truncated(MakeBlock(990, 5, 1, {u"", u"", u"", u""}), 60), defaults},
        {"extra bytes after the texts",
         extended(MakeBlock(2121, 0, 0, {u"srv", u"in/", u"me", stored})),
         {2121, 0, 0, u"srv", u"in/", u"me", u"secret"}},
        {"a password held in the clear",
         MakeBlock(21, 1, 0, {u"srv", u"", u"me", u"plain"}),
         {21, 1, 0, u"srv", u"", u"me", u"plain"}},
        {"negative values", MakeBlock(-1, -7, 0, {u"", u"", u"", u""}), {-1, -7, 0, u"", u"", u"", u""}},
    };
    for (const Case& c : cases) {
        // The previous record was released to zero, so the Acquire below builds a new one from
        // this block. As the record is only read, its release does not write over the store.
        Store(c.block);
        CVFTPSettings* settings = CVFTPSettings::Acquire(services.Get());
        const Values got = Read(*settings);
        EXPECT_EQ(got.port, c.expected.port) << c.what;
        EXPECT_EQ(got.retries, c.expected.retries) << c.what;
        // Compared as set or not set, so the test does not fix which nonzero value a stored 2 is
        // given back as.
        EXPECT_EQ(got.flag != 0, c.expected.flag != 0) << c.what;
        EXPECT_EQ(got.server, c.expected.server) << c.what;
        EXPECT_EQ(got.directory, c.expected.directory) << c.what;
        EXPECT_EQ(got.user, c.expected.user) << c.what;
        EXPECT_EQ(got.password, c.expected.password) << c.what;
        settings->Release();
    }
}

TEST_F(SettingsRecordTest, SavedBlockHasTheLayoutOtherReadersExpect) {
    CVFTPSettings* settings = CVFTPSettings::Acquire(services.Get());
    settings->SetServer(u"srv");
    settings->SetRemoteDirectory(nullptr);
    settings->SetUser(u"u");
    settings->SetPassword(u"pässword");
    settings->SetPort(2121);
    settings->SetRetries(7);
    settings->SetMoveToRecycleBin(1);
    // The last release is what saves, so the block is fetched only after it.
    settings->Release();

    const std::vector<std::uint8_t> block = Stored();
    const std::u16string passwordText = ToStoredText(u"pässword").c_str();
    const std::size_t n = passwordText.size();
    // Each unit takes two bytes: three for "srv", none for the null directory, one for "u" and n
    // for the password.
    ASSERT_EQ(block.size(), 68 + 2 * (3 + 0 + 1 + n));
    BlockHeader header;
    std::memcpy(&header, block.data(), sizeof header);
    EXPECT_EQ(header.fixedPartLength, 64u);
    EXPECT_EQ(header.port, 2121);
    EXPECT_EQ(header.retries, 7);
    EXPECT_EQ(header.flag, 1);
    EXPECT_EQ(header.lengths[0], 3u);
    EXPECT_EQ(header.lengths[1], 0u);
    EXPECT_EQ(header.lengths[2], 1u);
    EXPECT_EQ(header.lengths[3], n);
    for (std::uint8_t byte : header.unused1) EXPECT_EQ(byte, 0);
    for (std::uint8_t byte : header.unused2) EXPECT_EQ(byte, 0);
    for (std::uint8_t byte : header.unused3) EXPECT_EQ(byte, 0);
    // The server fills offsets 68 to 73. The empty directory takes no room, so the user stands at
    // 74 and the password begins at 76.
    EXPECT_EQ(std::memcmp(block.data() + 68, "s\0r\0v\0", 6), 0);
    EXPECT_EQ(std::memcmp(block.data() + 74, "u\0", 2), 0);
    std::u16string password;
    // Joins each pair with the low byte first, the reverse of how MakeBlock writes units.
    for (std::size_t i = 0; i < n; ++i) password += static_cast<char16_t>(block[76 + 2 * i] | (block[77 + 2 * i] << 8));
    EXPECT_EQ(password, passwordText) << "the block holds the password only in stored form";

    // A null directory comes back as an empty text, not a null one.
    settings = CVFTPSettings::Acquire(services.Get());
    std::uint32_t length = 99;
    settings->GetRemoteDirectory(nullptr, &length);
    EXPECT_EQ(length, 0u);
    // The clear password comes back, so loading has deciphered what the save enciphered.
    EXPECT_EQ(Read(*settings).password, u"pässword");
    settings->Release();
}

// The saved block byte for byte, as a record has always written it: port 990, retries 5,
// the flag set, the texts "srv", "in", "u" and the stored text of the password "pw" under
// the tests' passphrase.
TEST_F(SettingsRecordTest, SavedBlockIsTheFixedImage) {
    // Catches a change that a save and load by the same code would hide, since both sides would
    // change together. Port 990 is 0x3DE and so stands as de030000 at offset 12.
    const std::string image =
        "400000000000000000000000de030000000000000000000000000000000000000000000000000000000000000500000001000000"
        "0300000002000000010000001800000073007200760069006e0075005600770042004a0041004500340041004d005100410075"
        "0041004400410041002f0042006c0052003300770041003d00";
    CVFTPSettings* settings = CVFTPSettings::Acquire(services.Get());
    settings->SetServer(u"srv");
    settings->SetRemoteDirectory(u"in");
    settings->SetUser(u"u");
    settings->SetPassword(u"pw");
    settings->SetPort(990);
    settings->SetRetries(5);
    settings->SetMoveToRecycleBin(1);
    settings->Release();
    std::string hex;
    for (std::uint8_t byte : Stored()) {
        static const char digits[] = "0123456789abcdef";
        // High half first, so the byte 0xde gives "de" as in the image.
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    EXPECT_EQ(hex, image);
}

TEST_F(SettingsRecordTest, OneRecordPerProcessSavedOnceWhenTheLastHolderGoes) {
    CVFTPSettings* first = CVFTPSettings::Acquire(services.Get());
    // No services are needed here: a record is alive already, and the call only adds a holder to
    // it.
    CVFTPSettings* second = CVFTPSettings::Acquire(nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->ReferenceCount(), 2u);
    first->SetServer(u"ftp.example.com");
    // Release returns the holders still left. With one remaining nothing is saved yet, although
    // the server was changed.
    EXPECT_EQ(first->Release(), 1u);
    EXPECT_EQ(store->StoreCount(), 0u);
    EXPECT_EQ(second->Release(), 0u);
    EXPECT_EQ(store->StoreCount(), 1u);

    // The earlier record is gone, so this one is new, counts from 1 and has its server from the
    // store.
    CVFTPSettings* third = CVFTPSettings::Acquire(services.Get());
    EXPECT_EQ(Read(*third).server, u"ftp.example.com");
    EXPECT_EQ(third->ReferenceCount(), 1u);
    third->Release();
}

// A record that every holder only read leaves the stored block alone, so a process that
// only reads never puts back what it loaded over another process's newer block. A setter
// call by any holder, even one that writes the value already there, saves it.
TEST_F(SettingsRecordTest, SavedOnlyWhenAHolderWroteAValue) {
    // The password is in the clear on purpose: a save would write it enciphered, so even a save of
    // unchanged values would show up in the byte comparison below.
    const std::vector<std::uint8_t> block = MakeBlock(990, 5, 1, {u"srv", u"", u"u", u"clear"});
    Store(block);
    using Write = void (*)(CVFTPSettings&);
    const struct {
        const char* what;
        Write write;
        bool saved;
    } cases[] = {
        {"nothing written", [](CVFTPSettings&) {}, false},
        {"every getter called", [](CVFTPSettings& s) { Read(s); }, false},
        {"the port it holds", [](CVFTPSettings& s) { s.SetPort(990); }, true},
        {"retries", [](CVFTPSettings& s) { s.SetRetries(2); }, true},
        {"the flag", [](CVFTPSettings& s) { s.SetMoveToRecycleBin(0); }, true},
        {"the server", [](CVFTPSettings& s) { s.SetServer(u"srv"); }, true},
        {"the directory to null", [](CVFTPSettings& s) { s.SetRemoteDirectory(nullptr); }, true},
        {"the user", [](CVFTPSettings& s) { s.SetUser(u"v"); }, true},
        {"the password", [](CVFTPSettings& s) { s.SetPassword(u"clear"); }, true},
    };
    for (const auto& c : cases) {
        Store(block);
        // Taken after the Store above, which counts too; the difference is then only what the
        // record saved.
        const std::size_t before = store->StoreCount();
        CVFTPSettings* first = CVFTPSettings::Acquire(services.Get());
        CVFTPSettings* second = CVFTPSettings::Acquire(services.Get());
        c.write(*second);  // the holder that writes is not the one that lets go last
        // The note that something was written must belong to the record, not to the holder: the
        // one released last has only read, yet its release has to save.
        second->Release();
        Read(*first);
        first->Release();
        EXPECT_EQ(store->StoreCount(), before + (c.saved ? 1 : 0)) << c.what;
        if (!c.saved) {
            EXPECT_EQ(Stored(), block) << c.what;
        }
    }
}

TEST_F(SettingsRecordTest, WithoutTheHostStoreNothingIsLoadedOrSaved) {
    Store(MakeBlock(990, 5, 1, {u"", u"", u"", u""}));
    // Switched off before Acquire, with the block still in the store. Port 21 instead of 990 then
    // shows that the block was not fetched.
    services->SetHostEntriesAvailable(/*store=*/false, /*fetch=*/false);
    CVFTPSettings* settings = CVFTPSettings::Acquire(services.Get());
    EXPECT_EQ(Read(*settings).port, 21);
    settings->SetPort(1);
    settings->Release();
    EXPECT_EQ(store->StoreCount(), 1u);  // only the block this test stored

    services->SetHostEntriesAvailable(true, true);
    // The other way to lose the store: its entries are back, but the host service they are reached
    // through is not available. The result has to be the same defaults.
    services->SetServiceAvailable(kHostServiceName, false);
    settings = CVFTPSettings::Acquire(services.Get());
    EXPECT_EQ(Read(*settings).port, 21);
    settings->Release();
    EXPECT_EQ(store->StoreCount(), 1u);
}

TEST_F(SettingsRecordTest, SettersReplaceOnlyTheirOwnField) {
    CVFTPSettings* settings = CVFTPSettings::Acquire(services.Get());
    settings->SetServer(u"s");
    settings->SetUser(u"u");
    settings->SetRemoteDirectory(u"first");
    settings->SetRemoteDirectory(u"second");
    EXPECT_EQ(Read(*settings).directory, u"second");
    settings->SetRemoteDirectory(nullptr);
    const Values values = Read(*settings);
    EXPECT_EQ(values.directory, u"");
    EXPECT_EQ(values.server, u"s");
    EXPECT_EQ(values.user, u"u");
    // Filled with 'x' so that a zero in the first unit can only have been written by the getter.
    VUnit buffer[2] = {u'x', u'x'};
    std::uint32_t length = 9;
    settings->GetRemoteDirectory(buffer, &length);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(buffer[0], 0);
    // No range check: the record stores what it is given.
    settings->SetPort(70000);
    settings->SetRetries(-3);
    EXPECT_EQ(Read(*settings).port, 70000);
    EXPECT_EQ(Read(*settings).retries, -3);
    settings->Release();
}

// Holders come and go on some threads while others write and read the texts.
TEST_F(SettingsRecordTest, ConcurrentHoldersWritersAndReaders) {
    // Held until every thread is joined. The count therefore never reaches zero while holders come
    // and go, and the pointer the writers and readers share stays valid.
    CVFTPSettings* anchor = CVFTPSettings::Acquire(services.Get());
    // Two threads of each of the three kinds below. The number must match them, or those already
    // waiting would never be let through.
    Testing::SpinBarrier start(6);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < 300; ++i) {
                CVFTPSettings* settings = CVFTPSettings::Acquire(services.Get());
                settings->Release();
            }
        });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < 300; ++i) {
                // The two names differ in length, 11 and 15 units, so a reader could notice units
                // of one mixed with the length of the other.
                anchor->SetServer(t == 0 ? u"one.example" : u"two.example.org");
                // Odd rounds set a text and even rounds clear it, so readers also meet the change
                // to and from an empty text.
                anchor->SetRemoteDirectory(i % 2 ? u"in" : nullptr);
            }
        });
    std::atomic<int> torn{0};
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < 300; ++i) {
                // Copied into a string of the thread's own before comparing, so all three
                // comparisons look at one reading.
                const std::u16string server = anchor->Server().c_str();
                // The empty text is allowed because a reader may come before the first write.
                if (server != u"" && server != u"one.example" && server != u"two.example.org") ++torn;
                (void)anchor->RemoteDirectory();
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(torn.load(), 0);
    // Reaching zero also shows that the acquiring threads gave back every reference they took.
    EXPECT_EQ(anchor->Release(), 0u);
}

// A record whose last holder let go while another thread acquires: the acquirer gets
// either the live record or a new one, never one being destroyed.
TEST_F(SettingsRecordTest, ConcurrentAcquireNeverHandsOutARecordBeingDestroyed) {
    // One barrier serves all rounds: each thread arrives once a round, and both are joined before
    // the next begins.
    Testing::SpinBarrier start(2);
    for (int round = 0; round < 200; ++round) {
        // The previous round ended at zero holders, so each round starts with a new record whose
        // only holder is about to let go.
        CVFTPSettings* held = CVFTPSettings::Acquire(services.Get());
        CVFTPSettings* other = nullptr;
        std::thread releaser([&] {
            start.arrive_and_wait();
            held->Release();
        });
        std::thread acquirer([&] {
            start.arrive_and_wait();
            other = CVFTPSettings::Acquire(services.Get());
            // Writes into the record just handed out, so one already being destroyed would be
            // touched and not merely returned.
            other->SetPort(round);
        });
        // Both joins come before other is read, since it is a plain pointer written by the
        // acquiring thread.
        releaser.join();
        acquirer.join();
        // One holder whichever thread won: acquiring first takes the count from 1 to 2 and back to
        // 1, and releasing first makes the acquirer start a new record at 1.
        EXPECT_EQ(other->ReferenceCount(), 1u);
        other->Release();
    }
}

}  // namespace
