// Every operation of the command, called through its table from the host's side.
#include <gtest/gtest.h>

#include <vector>

#include "FTP/command/CVFTP.h"
#include "support/SlotCall.h"
#include "support/TestHost.h"

using namespace Marigold;
using Testing::CallSlot;

namespace {

enum CommandSlot {
    kQueryInterface = 0,
    kAddRef = 1,
    kRelease = 2,
    kSlot3 = 3,
    kSlot4 = 4,
    kExecute = 5,
    kGetState = 6,
    kGetCommandID = 7,
    kGetDisplayName = 8,
    kGetDescription = 9,
    kSlot10 = 10,
    kGetPropertyVault = 11,
    kSetHostContext = 12,
    kQueryKind = 13,
    kAddFile = 14,
    kSlot15 = 15,
    kDestroy = 16,
    kTestConnection = 17,
};

class CommandSlotsTest : public ::testing::Test {
protected:
    // Takes the host's route: the entry function gives an iterator, and the iterator's slot 4 with
    // index 0 gives the command. If a step fails, ASSERT ends the setup with command still null,
    // which TearDown accepts.
    void SetUp() override {
        void* iterator = nullptr;
        ASSERT_EQ(module.Entry()(reinterpret_cast<IVPostEncodeCmdIterator**>(&iterator), services.Get()), V_OK);
        ASSERT_EQ(CallSlot<VResult>(iterator, 4, 0u, &command), V_OK);
        CallSlot<std::uint32_t>(iterator, kRelease);
    }
    void TearDown() override {
        if (command != nullptr) {
            // The count has to reach 0 here, so a test must give back every reference it took on
            // the command. A test that ends the command itself sets the pointer to null first.
            EXPECT_EQ(CallSlot<std::uint32_t>(command, kRelease), 0u);
        }
    }

    // Reads a text in two calls: a null buffer asks for the length, then a buffer of that size is
    // filled. The length includes the NUL, so even an empty text reports 1 and back() has an
    // element to read.
    std::u16string Text(CommandSlot slot) {
        std::uint32_t length = 0;
        EXPECT_EQ(CallSlot<VResult>(command, slot, static_cast<VUnit*>(nullptr), &length), V_OK);
        // Filled with '#' so that the NUL expected in the last place can only come from the call.
        std::vector<VUnit> buffer(length, u'#');
        EXPECT_EQ(CallSlot<VResult>(command, slot, buffer.data(), &length), V_OK);
        EXPECT_EQ(buffer.back(), 0) << "the reported length leaves room for the NUL";
        return std::u16string(buffer.data());
    }

    Testing::LoadedModule module;
    VRef<Host::VServicesManager> services = Testing::NewServices();
    void* command = nullptr;
};

TEST_F(CommandSlotsTest, IdentityStateAndUnusedSlots) {
    void* asUnknown = nullptr;
    void* asCommand = nullptr;
    EXPECT_EQ(CallSlot<VResult>(command, kQueryInterface, &IID_IVUnknown, &asUnknown), V_OK);
    EXPECT_EQ(CallSlot<VResult>(command, kQueryInterface, &IID_IVPostEncodeCmd, &asCommand), V_OK);
    EXPECT_EQ(asUnknown, command);
    EXPECT_EQ(asCommand, command);
    EXPECT_EQ(CallSlot<std::uint32_t>(command, kRelease), 2u);
    EXPECT_EQ(CallSlot<std::uint32_t>(command, kRelease), 1u);

    std::uint32_t value = 0;
    EXPECT_EQ(CallSlot<VResult>(command, kGetState, &value), V_OK);
    EXPECT_EQ(value, 2u);
    EXPECT_EQ(CallSlot<VResult>(command, kGetCommandID, &value), V_OK);
    EXPECT_EQ(value, 0x46747020u);
    for (CommandSlot slot : {kGetState, kGetCommandID, kGetPropertyVault})
        EXPECT_EQ(CallSlot<VResult>(command, slot, static_cast<void*>(nullptr)), V_E_POINTER) << slot;

    EXPECT_EQ(CallSlot<VResult>(command, kSlot3), V_OK);
    EXPECT_EQ(CallSlot<VResult>(command, kSlot4), V_OK);
    EXPECT_EQ(CallSlot<VResult>(command, kSlot10), V_S_NOTIMPL);
    EXPECT_EQ(CallSlot<VResult>(command, kSlot15), V_OK);
    int first = 0, second = 0;
    EXPECT_EQ(CallSlot<VResult>(command, kSetHostContext, static_cast<void*>(&first), static_cast<void*>(&second)),
              V_OK);
}

TEST_F(CommandSlotsTest, NameAndDescriptionFollowTheLengthProtocol) {
    std::uint32_t length = 0;
    EXPECT_EQ(CallSlot<VResult>(command, kGetDisplayName, static_cast<VUnit*>(nullptr), &length), V_OK);
    EXPECT_EQ(length, 4u);  // "FTP" and its NUL
    EXPECT_EQ(Text(kGetDisplayName), u"FTP");
    EXPECT_EQ(Text(kGetDescription), u"Uploads a file/folder to a remote server using FTP.");

    // The length pointer is required even when a buffer is given. Without it the call fails and
    // the buffer keeps its first unit.
    VUnit untouched[4] = {u'x', u'y', u'z', u'w'};
    EXPECT_EQ(CallSlot<VResult>(command, kGetDisplayName, untouched, static_cast<std::uint32_t*>(nullptr)),
              V_E_POINTER);
    EXPECT_EQ(untouched[0], u'x');
}

TEST_F(CommandSlotsTest, TranslatedAndEmptyNames) {
    // A fresh command, made after the translations are in place.
    CallSlot<std::uint32_t>(command, kRelease);
    // Cleared at once, because an ASSERT failing below would otherwise let TearDown release the
    // old command a second time.
    command = nullptr;
    services->SetTranslation("PostEncodeCmd_FTP_Name", u"Übertragung");
    // An empty translation counts as a translation: the description becomes empty and does not
    // fall back to the English text.
    services->SetTranslation("PostEncodeCmd_FTP_Desc", u"");
    void* iterator = nullptr;
    ASSERT_EQ(module.Entry()(reinterpret_cast<IVPostEncodeCmdIterator**>(&iterator), services.Get()), V_OK);
    ASSERT_EQ(CallSlot<VResult>(iterator, 4, 0u, &command), V_OK);
    CallSlot<std::uint32_t>(iterator, kRelease);

    EXPECT_EQ(Text(kGetDisplayName), u"Übertragung");
    std::uint32_t length = 0;
    EXPECT_EQ(CallSlot<VResult>(command, kGetDescription, static_cast<VUnit*>(nullptr), &length), V_OK);
    // No units of text plus the NUL makes 1.
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(Text(kGetDescription), u"");
}

TEST_F(CommandSlotsTest, QueryKindKnowsThreeKinds) {
    struct Case {
        std::int32_t kind;
        VResult result;
        std::uint8_t flag;
        std::uint32_t known;
    };
    for (const Case& c :
         {Case{0, V_OK, 1, 1}, Case{1, V_OK, 0, 1}, Case{2, V_OK, 0, 1}, Case{3, 2, 7, 9}, Case{-1, 2, 7, 9}}) {
        std::uint8_t flag = 7;
        std::uint32_t known = 9;
        EXPECT_EQ(CallSlot<VResult>(command, kQueryKind, c.kind, static_cast<void*>(nullptr), &flag, &known), c.result)
            << c.kind;
        EXPECT_EQ(flag, c.flag) << c.kind;
        EXPECT_EQ(known, c.known) << c.kind;
    }
    std::uint32_t known = 0;
    EXPECT_EQ(CallSlot<VResult>(command, kQueryKind, 0, static_cast<void*>(nullptr),
                                static_cast<std::uint8_t*>(nullptr), &known),
              V_OK);
    EXPECT_EQ(known, 1u);
    EXPECT_EQ(CallSlot<VResult>(command, kQueryKind, 0, static_cast<void*>(nullptr),
                                static_cast<std::uint8_t*>(nullptr), static_cast<std::uint32_t*>(nullptr)),
              V_E_POINTER);
}

// The two operations after the interface's sit where a host of either compiler family
// expects them: 16 destroys the command, 17 tests the connection.
TEST_F(CommandSlotsTest, SixteenDestroysAndSeventeenTestsTheConnection) {
    // No server is configured: the test cannot connect, says so once and answers false.
    EXPECT_FALSE(CallSlot<bool>(command, kTestConnection));
    const auto reports = services->Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, V_E_FTP);

    // Taken while the command is alive. Later just a drop is checked, so the test does not depend
    // on how many references a command holds.
    const std::uint32_t held = services->ReferenceCount();
    ASSERT_EQ(services->Outstanding(kLocStringServiceName), 1);
    CallSlot<void>(command, kDestroy);
    // The command is gone although nobody released it, so TearDown must not touch it.
    command = nullptr;
    EXPECT_LT(services->ReferenceCount(), held) << "the command gave back its references";
    EXPECT_EQ(services->Outstanding(kLocStringServiceName), 0);
    EXPECT_EQ(services->Outstanding(kHostServiceName), 0) << "the settings record went with it";
}

TEST_F(CommandSlotsTest, GetPropertyVaultAddsAReferenceEachTime) {
    IVPropertyVault* first = nullptr;
    IVPropertyVault* second = nullptr;
    ASSERT_EQ(CallSlot<VResult>(command, kGetPropertyVault, &first), V_OK);
    ASSERT_EQ(CallSlot<VResult>(command, kGetPropertyVault, &second), V_OK);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    // Two references for the caller, on top of those the command keeps.
    const std::uint32_t afterFirst = first->Release();
    // Both pointers share one count, so the second release answers one less than the first. If the
    // command keeps one reference, the count is 3 before the releases and they answer 2 and 1.
    EXPECT_EQ(second->Release(), afterFirst - 1);
    // At least one reference is left, so the caller's releases have not ended a vault that the
    // command still uses.
    EXPECT_GE(afterFirst - 1, 1u);
}

}  // namespace

// AddFile is checked on the command itself, whose file list the host cannot read.
TEST(CommandFilesTest, AddFileCopiesPathsWithTwoTerminators) {
    auto services = Testing::NewServices();
    VResult status = V_OK;
    struct Probe final : CVFTP {
        using CVFTP::CVFTP;
        void Destroy() override { delete this; }
        VResult Execute() override { return V_OK; }
        bool TestConnection() override { return false; }
        const VUnit* Raw(std::size_t i) { return files_[i].get(); }
    };
    auto* command = new Probe(services.Get(), status);
    ASSERT_EQ(status, V_OK);

    EXPECT_EQ(CallSlot<VResult>(command, kAddFile, 1, static_cast<const VUnit*>(nullptr)), V_E_POINTER);
    EXPECT_EQ(CallSlot<VResult>(command, kAddFile, 0, static_cast<const VUnit*>(nullptr)), V_E_POINTER);
    for (std::int32_t kind : {0, 2, -1})
        EXPECT_EQ(CallSlot<VResult>(command, kAddFile, kind, u"/out/a.mp4"), V_E_UNSUPPORTED) << kind;
    EXPECT_EQ(command->FileCount(), 0u);

    EXPECT_EQ(CallSlot<VResult>(command, kAddFile, 1, u"/out/a.mp4"), V_OK);
    EXPECT_EQ(CallSlot<VResult>(command, kAddFile, 1, u""), V_OK);
    EXPECT_EQ(CallSlot<VResult>(command, kAddFile, 1, u"/out/a.mp4"), V_OK);
    ASSERT_EQ(command->FileCount(), 3u);
    EXPECT_EQ(std::u16string(command->Raw(0)), u"/out/a.mp4");
    EXPECT_EQ(command->Raw(0)[11], 0);
    EXPECT_EQ(command->Raw(1)[0], 0);
    EXPECT_EQ(command->Raw(1)[1], 0);
    EXPECT_EQ(std::u16string(command->Raw(2)), u"/out/a.mp4");
    EXPECT_EQ(command->Release(), 0u);
}
