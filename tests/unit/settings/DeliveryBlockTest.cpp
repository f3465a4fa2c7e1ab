// The delivery settings in the shared record: the block of their own beside the 'Ftp '
// block, saved only when one of them was set, and what a stored block gives back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FTP/settings/CVFTPSettings.h"
#include "FTP/settings/VDeliveryBlock.h"
#include "support/TestHost.h"

using namespace Marigold;

namespace {

// Drives the shared settings record through whole lives against an in-memory store, then looks at
// the two blocks it leaves: the sheet's own and the text block of the delivery settings.
// WithRecord is one such life, so loading falls at its start and saving at its end; StoreBlock
// plants bytes before it and Stored reads them afterwards. The store and services belong to the
// fixture, and a test that loops over cases replaces the store between them. Bytes and Text
// convert one for one, which lets the expected blocks stand as plain text.
std::vector<std::uint8_t> Bytes(const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

std::string Text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The lookup's result is dereferenced unchecked, so key must be one the table of rows knows; a
// misspelt key ends in a null dereference, not in a failed expectation.
const VDeliveryRow& Row(const char* key) { return *VFindDeliveryRow(key); }

class DeliveryBlockTest : public ::testing::Test {
protected:
    // Must come before the first Acquire, because the record loads its blocks while it is being
    // acquired.
    void SetUp() override { services->SetBlockStore(store); }
    void StoreBlock(std::uint32_t tag, const std::vector<std::uint8_t>& block) {
        store->Store(tag, block.data(), static_cast<std::uint32_t>(block.size()));
    }
    std::optional<std::vector<std::uint8_t>> Stored(std::uint32_t tag) { return store->Fetch(tag); }
    // One record's life: acquired, changed by change, released.
    template <class Change>
    void WithRecord(Change&& change) {
        // This is the only reference, so the Release below ends the record and does the saving.
        // Checks on the store belong after WithRecord, not inside change. A failing ASSERT in
        // change returns only from that lambda, so the record is still released.
        CVFTPSettings* settings = CVFTPSettings::Acquire(services.Get());
        change(*settings);
        settings->Release();
    }

    VRef<Host::VServicesManager> services = Testing::NewServices();
    // Replacing this pointer does not reach the services; a test that does so calls SetBlockStore
    // again.
    std::shared_ptr<Host::VMemoryBlockStore> store = std::make_shared<Host::VMemoryBlockStore>();
};

TEST_F(DeliveryBlockTest, EachBlockIsSavedOnlyWhenOneOfItsOwnSettingsChanged) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table can capture nothing.
        void (*change)(CVFTPSettings&);
        bool ftpSaved;
        bool deliverySaved;
    };
    const Case cases[] = {
        {"only read", [](CVFTPSettings& s) { s.Delivery(); }, false, false},
        {"a delivery setting set", [](CVFTPSettings& s) { ASSERT_TRUE(s.SetDeliveryText(Row("publish"), "rename")); },
         false, true},
        {"a delivery value refused", [](CVFTPSettings& s) { EXPECT_FALSE(s.SetDeliveryText(Row("publish"), "x")); },
         false, false},
        {"a delivery setting set to what it is",
         [](CVFTPSettings& s) {
             // "size" and "2" are the defaults, so both calls succeed and still leave nothing to
             // save. The sheet's setters differ: they cause a save even when the value is the one
             // already held.
             ASSERT_TRUE(s.SetDeliveryText(Row("verify"), "size"));
             ASSERT_TRUE(s.SetDeliveryText(Row("retry-wait"), "2"));
         },
         false, false},
        {"a sheet setting set", [](CVFTPSettings& s) { s.SetPort(2121); }, true, false},
        {"both",
         [](CVFTPSettings& s) {
             s.SetRetries(3);
             s.SetDeliveryText(Row("verify"), "digest");
         },
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh store for each case, or a block saved by an earlier case would still be found in
        // a later one that saves nothing.
        store = std::make_shared<Host::VMemoryBlockStore>();
        services->SetBlockStore(store);
        WithRecord(c.change);
        EXPECT_EQ(Stored(kFTPSettingsBlockTag).has_value(), c.ftpSaved);
        EXPECT_EQ(Stored(kFTPDeliveryBlockTag).has_value(), c.deliverySaved);
    }
}

TEST_F(DeliveryBlockTest, TheFtpBlockStaysByteIdenticalWhenOnlyDeliveryChanges) {
    WithRecord([](CVFTPSettings& s) {
        s.SetServer(u"ftp.example.org");
        s.SetPort(2121);
    });
    // The port and server set above caused this block to be saved, so the dereference has a value.
    const std::vector<std::uint8_t> before = *Stored(kFTPSettingsBlockTag);
    WithRecord([](CVFTPSettings& s) { ASSERT_TRUE(s.SetDeliveryText(Row("retry-wait"), "9")); });
    EXPECT_EQ(*Stored(kFTPSettingsBlockTag), before);
    // Setting one value writes all six keys in a fixed order; the five that were not set carry
    // their defaults.
    EXPECT_EQ(Text(*Stored(kFTPDeliveryBlockTag)),
              "ftp-postencode delivery "
              "1\npublish=direct\nverify=size\nretry-wait=9\nexisting=replace\nconnections=1\nrate-limit=0\n");
    WithRecord([](CVFTPSettings& s) {
        EXPECT_EQ(s.Delivery().RetryWaitSeconds(), 9) << "the next record loads it";
        EXPECT_EQ(s.NumberValue(VSettingsField::Port), 2121);
    });
}

TEST_F(DeliveryBlockTest, WhatAStoredBlockGivesAndWhatIsKeptWhenItIsWrittenAgain) {
    struct Case {
        const char* what;
        std::string stored;
        VPublish publish;
        VVerify verify;
        std::int32_t retryWait;
        // Whether the reader reports a fault in the text. A damaged block can still give values
        // from its good lines.
        bool damaged;
        std::string rewritten;  // after retry-wait=5 is set
    };
    const std::string header = "ftp-postencode delivery 1\n";
    // Lines are judged one by one. A missing header discards everything, while a line with no '=',
    // with a control character or without its newline loses only itself, and the first of two
    // equal keys wins. An unknown word such as sha3 and a value out of range such as 600 are not
    // damage: the default is used instead.
    const Case cases[] = {
        {"whole", header + "publish=rename\nverify=digest\nretry-wait=0\nexisting=skip-same\n", VPublish::Rename,
         VVerify::Digest, 0, false,
         header + "publish=rename\nverify=digest\nretry-wait=5\nexisting=skip-same\nconnections=1\nrate-limit=0\n"},
        {"a later module's key and word", header + "verify=sha3\nproxy=socks5\npublish=rename\n", VPublish::Rename,
         VVerify::Size, 2, false,
         header + "publish=rename\nverify=sha3\nretry-wait=5\nexisting=replace\nconnections=1\nrate-limit=0\nproxy="
                  "socks5\n"},
        {"only some keys", header + "retry-wait=7\n", VPublish::Direct, VVerify::Size, 7, false,
         header + "publish=direct\nverify=size\nretry-wait=5\nexisting=replace\nconnections=1\nrate-limit=0\n"},
        {"no header", "publish=rename\n", VPublish::Direct, VVerify::Size, 2, true,
         header + "publish=direct\nverify=size\nretry-wait=5\nexisting=replace\nconnections=1\nrate-limit=0\n"},
        {"a broken line among good ones", header + "publish=rename\nverify digest\nretry-wait=4\n", VPublish::Rename,
         VVerify::Size, 4, true,
         header + "publish=rename\nverify=size\nretry-wait=5\nexisting=replace\nconnections=1\nrate-limit=0\n"},
        {"a key twice", header + "publish=rename\npublish=direct\n", VPublish::Rename, VVerify::Size, 2, true,
         header + "publish=rename\nverify=size\nretry-wait=5\nexisting=replace\nconnections=1\nrate-limit=0\n"},
        {"a last line without its end", header + "publish=rename", VPublish::Direct, VVerify::Size, 2, true,
         header + "publish=direct\nverify=size\nretry-wait=5\nexisting=replace\nconnections=1\nrate-limit=0\n"},
        {"a control character", header + "publish=re\x01name\n", VPublish::Direct, VVerify::Size, 2, true,
         header + "publish=direct\nverify=size\nretry-wait=5\nexisting=replace\nconnections=1\nrate-limit=0\n"},
        {"out of range", header + "retry-wait=600\n", VPublish::Direct, VVerify::Size, 2, false,
         header + "publish=direct\nverify=size\nretry-wait=5\nexisting=replace\nconnections=1\nrate-limit=0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store = std::make_shared<Host::VMemoryBlockStore>();
        services->SetBlockStore(store);
        StoreBlock(kFTPDeliveryBlockTag, Bytes(c.stored));
        std::vector<VDeliveryEntry> entries;
        // The reader is called directly because the record does not tell these tests about damage.
        // The text is empty for a sound block and is shown if the expectation fails.
        const std::string damage =
            VReadDeliveryBlock(reinterpret_cast<const std::uint8_t*>(c.stored.data()), c.stored.size(), entries);
        EXPECT_EQ(!damage.empty(), c.damaged) << damage;
        WithRecord([&](CVFTPSettings& s) {
            const VDelivery values = s.Delivery();
            EXPECT_EQ(values.Publish(), c.publish);
            EXPECT_EQ(values.Verify(), c.verify);
            EXPECT_EQ(values.RetryWaitSeconds(), c.retryWait);
        });
        // Loading never tidies the block: even a damaged one stays as it was until a setting
        // changes.
        EXPECT_EQ(Text(*Stored(kFTPDeliveryBlockTag)), c.stored) << "read only, so not written";
        // In each case 5 differs from the loaded value, so this is a real change and the whole
        // block is written anew. Damaged lines disappear, while sha3 and the unknown proxy line
        // survive, the latter placed after the known keys.
        WithRecord([](CVFTPSettings& s) { ASSERT_TRUE(s.SetDeliveryText(Row("retry-wait"), "5")); });
        EXPECT_EQ(Text(*Stored(kFTPDeliveryBlockTag)), c.rewritten);
    }
}

TEST_F(DeliveryBlockTest, AWordKeptFromTheBlockIsShownUntilTheSettingIsSet) {
    StoreBlock(kFTPDeliveryBlockTag, Bytes("ftp-postencode delivery 1\nverify=sha3\n"));
    WithRecord([](CVFTPSettings& s) {
        EXPECT_EQ(s.DeliveryText(Row("verify")), "sha3") << "what the user stored, not a default in its place";
        EXPECT_EQ(s.Delivery().Verify(), VVerify::Size) << "while the transfer uses the default";
        // Setting the row drops the kept word, so the shown text and the value in use agree again.
        ASSERT_TRUE(s.SetDeliveryText(Row("verify"), "off"));
        EXPECT_EQ(s.DeliveryText(Row("verify")), "off");
    });
}

}  // namespace
