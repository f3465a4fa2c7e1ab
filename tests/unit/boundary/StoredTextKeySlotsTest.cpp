// The command's stored-text key interface, asked for and called through its own table
// from the host's side, as a host that checks presets does.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "FTP/cipher/EncryptorDecryptor.h"
#include "FTP/cipher/VPassphrase.h"
#include "FTP/cipher/VStoredText.h"
#include "FTP/command/CVFTP.h"
#include "FTP/host/IVStoredTextKey.h"
#include "FTP/host/StringUtils.h"
#include "support/CommandBySlots.h"
#include "support/SlotCall.h"
#include "support/TestHost.h"

using namespace Marigold;
using Testing::CallSlot;

namespace {

// The values are positions in the interface's function table, counted from 0, and must follow the
// order in which the interface declares its methods. The first three are the slots the command's
// own table starts with too; the last two belong to this interface alone.
enum KeySlot { kQueryInterface = 0, kAddRef = 1, kRelease = 2, kGetKeyCheck = 3, kCheckStoredText = 4 };
constexpr std::size_t kCommandGetState = 6;

using Check = std::array<std::uint8_t, kKeyCheckSize>;

// entry: the loaded module's or the one linked in.
void* KeyOf(void* command) {
    void* key = nullptr;
    // The query adds a reference, which the caller gives back through kRelease on the returned
    // pointer.
    EXPECT_EQ(CallSlot<VResult>(command, kQueryInterface, &IID_IVStoredTextKey, &key), V_OK);
    return key;
}

TEST(StoredTextKeySlotsTest, TheInterfaceHasATableOfItsOwnOnTheSameObject) {
    Testing::LoadedModule module;
    auto services = Testing::NewServices();
    void* command = Testing::NewCommandBySlots(module.Entry(), services.Get());
    void* key = KeyOf(command);
    ASSERT_NE(key, nullptr);
    EXPECT_NE(key, command) << "a table of its own, so the command's slots stay as they are";

    // Its first three slots reach the command's identity and count.
    void* back = nullptr;
    EXPECT_EQ(CallSlot<VResult>(key, kQueryInterface, &IID_IVPostEncodeCmd, &back), V_OK);
    EXPECT_EQ(back, command);
    EXPECT_EQ(CallSlot<VResult>(key, kQueryInterface, &IID_IVUnknown, &back), V_OK);
    EXPECT_EQ(back, command);
    EXPECT_EQ(CallSlot<VResult>(key, kQueryInterface, &IID_IVStoredTextKey, &back), V_OK);
    EXPECT_EQ(back, key);
    EXPECT_EQ(CallSlot<std::uint32_t>(key, kAddRef), 6u);  // the command's own and five asked for
    // The count stands at 6, so four releases answer 5, 4, 3 and 2. The two references left are
    // the command's own and the one from KeyOf, which the end of the test gives back.
    for (std::uint32_t expected = 5; expected >= 2; --expected)
        EXPECT_EQ(CallSlot<std::uint32_t>(key, kRelease), expected);
    const GUID unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    // Any non-null value will do: the null found afterwards must then have been written by the
    // refused query.
    back = &back;
    EXPECT_EQ(CallSlot<VResult>(key, kQueryInterface, &unknown, &back), V_S_NOINTERFACE);
    EXPECT_EQ(back, nullptr);
    std::uint32_t state = 0;
    EXPECT_EQ(CallSlot<VResult>(command, kCommandGetState, &state), V_OK) << "the command's table is intact";
    EXPECT_EQ(state, kCommandStateReady);

    // The check of the module's passphrase (the tests' variable), as the cipher computes it.
    Check check{};
    ASSERT_EQ(CallSlot<VResult>(key, kGetKeyCheck, check.data()), V_OK);
    std::uint8_t expected[kKeyCheckBytes] = {};
    ASSERT_TRUE(VCipherKeyCheck(expected));
    // The range is bounded by check alone, so expected must hold at least kKeyCheckSize bytes.
    EXPECT_TRUE(std::equal(check.begin(), check.end(), expected));
    EXPECT_EQ(CallSlot<VResult>(key, kGetKeyCheck, static_cast<std::uint8_t*>(nullptr)), V_E_POINTER);

    struct Case {
        const char* name;
        UTF16String stored;
        std::uint8_t deciphers;
    };
    // The texts fail at different stages, yet each call is expected to return V_OK: whether a text
    // deciphers is told by the byte alone, and the result code speaks only of the call.
    const Case cases[] = {
        {"a stored text", ToStoredText(u"ftp.example.org"), 1},
        {"the stored empty text", ToStoredText(nullptr), 1},
        {"not base64", StringUtils::VAsciiToUTF16("#not*base64#"), 0},
        {"no cipher text", Encode({'p', 'l', 'a', 'i', 'n', 0}), 0},
        {"the empty text", UTF16String(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 7 is neither answer, so a call that succeeds without writing the byte fails the
        // comparison.
        std::uint8_t deciphers = 7;
        EXPECT_EQ(CallSlot<VResult>(key, kCheckStoredText, c.stored.c_str(), &deciphers), V_OK);
        EXPECT_EQ(deciphers, c.deciphers);
    }
    std::uint8_t deciphers = 7;
    EXPECT_EQ(CallSlot<VResult>(key, kCheckStoredText, static_cast<const VUnit*>(nullptr), &deciphers), V_E_POINTER);
    EXPECT_EQ(CallSlot<VResult>(key, kCheckStoredText, u"x", static_cast<std::uint8_t*>(nullptr)), V_E_POINTER);
    // The byte still holds 7 because the call with a null text must not write an answer.
    EXPECT_EQ(deciphers, 7);

    // Only two references remain here, so the answers 1 and then 0 also show that none of the
    // calls above kept or dropped one.
    EXPECT_EQ(CallSlot<std::uint32_t>(key, kRelease), 1u);
    EXPECT_EQ(CallSlot<std::uint32_t>(command, kRelease), 0u);
}

// Without a lasting passphrase there is nothing a host may keep: no check, buffer untouched.
TEST(StoredTextKeySlotsTest, NoCheckWithoutALastingPassphrase) {
    auto services = Testing::NewServices();
    SetPassphraseForTesting("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", false);
    void* command = Testing::NewCommandBySlots(&VGetPostEncodeCmdIterator, services.Get());
    void* key = KeyOf(command);
    Check check{};
    check.fill(0xAB);
    const Check untouched = check;
    EXPECT_EQ(CallSlot<VResult>(key, kGetKeyCheck, check.data()), V_E_UNSUPPORTED);
    EXPECT_EQ(check, untouched);
    // The text is the same as before and only the lasting flag changes. The same key pointer now
    // answers, so the flag counts at the time of the call, not when the command was made.
    SetPassphraseForTesting("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", true);
    EXPECT_EQ(CallSlot<VResult>(key, kGetKeyCheck, check.data()), V_OK);
    CallSlot<std::uint32_t>(key, kRelease);
    CallSlot<std::uint32_t>(command, kRelease);
    SetPassphraseForTesting("");
}

}  // namespace
