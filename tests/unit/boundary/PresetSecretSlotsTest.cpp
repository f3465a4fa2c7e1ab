// The command's preset-secret interface, asked for and called through its own table from
// the host's side, as a host that seals presets does. The digest is fixed here as bytes:
// a preset sealed on one platform opens on the other only when both modules give the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "FTP/cipher/VPassphrase.h"
#include "FTP/command/CVFTP.h"
#include "FTP/host/IVPresetSecret.h"
#include "support/CommandBySlots.h"
#include "support/SlotCall.h"
#include "support/TestHost.h"

using namespace Marigold;
using Testing::CallSlot;

namespace {

enum SecretSlot { kQueryInterface = 0, kAddRef = 1, kRelease = 2, kGetPresetSecret = 3 };

using Secret = std::array<std::uint8_t, kPresetSecretSize>;

void* SecretOf(void* command) {
    void* secret = nullptr;
    EXPECT_EQ(CallSlot<VResult>(command, kQueryInterface, &IID_IVPresetSecret, &secret), V_OK);
    return secret;
}

Secret Bytes(const char* hex) {
    Secret bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        bytes[i] = static_cast<std::uint8_t>(digit(hex[2 * i]) << 4 | digit(hex[2 * i + 1]));
    }
    return bytes;
}

TEST(PresetSecretSlotsTest, TheSecretIsTheLabelledDigestOfTheWholePassphrase) {
    Testing::LoadedModule module;
    auto services = Testing::NewServices();
    void* command = Testing::NewCommandBySlots(module.Entry(), services.Get());
    void* secret = SecretOf(command);
    ASSERT_NE(secret, nullptr);
    EXPECT_NE(secret, command) << "a table of its own, so the command's slots stay as they are";
    void* back = nullptr;
    EXPECT_EQ(CallSlot<VResult>(secret, kQueryInterface, &IID_IVPostEncodeCmd, &back), V_OK);
    EXPECT_EQ(back, command);
    CallSlot<std::uint32_t>(secret, kRelease);

    // SHA-256 of "ftp-postencode preset secret 1", a byte 0 and the tests' passphrase
    // 0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0 as written.
    Secret value{};
    ASSERT_EQ(CallSlot<VResult>(secret, kGetPresetSecret, value.data()), V_OK);
    EXPECT_EQ(value, Bytes("cc4f1333cd382116b376bfaae3afccd8c2a49c1a096185a7ea31d70768bb4c83"));
    EXPECT_EQ(CallSlot<VResult>(secret, kGetPresetSecret, static_cast<std::uint8_t*>(nullptr)), V_E_POINTER);
    CallSlot<std::uint32_t>(secret, kRelease);
    EXPECT_EQ(CallSlot<std::uint32_t>(command, kRelease), 0u);
}

// Unlike the cipher's key, the secret is made of the whole passphrase; and a passphrase of
// this process alone gives none.
TEST(PresetSecretSlotsTest, EveryCharacterCountsAndATransientPassphraseGivesNone) {
    auto services = Testing::NewServices();
    const struct {
        const char* passphrase;
        bool lasts;
        VResult result;
    } cases[] = {
        {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", true, V_OK},
        {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F1", true, V_OK},
        {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", true, V_OK},
        {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", false, V_E_UNSUPPORTED},
    };
    std::vector<Secret> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.passphrase);
        SetPassphraseForTesting(c.passphrase, c.lasts);
        void* command = Testing::NewCommandBySlots(&VGetPostEncodeCmdIterator, services.Get());
        void* secret = SecretOf(command);
        Secret value{};
        value.fill(0xAB);
        EXPECT_EQ(CallSlot<VResult>(secret, kGetPresetSecret, value.data()), c.result);
        if (c.result == V_OK) {
            EXPECT_EQ(std::count(seen.begin(), seen.end(), value), 0);
            seen.push_back(value);
        } else {
            Secret untouched{};
            untouched.fill(0xAB);
            EXPECT_EQ(value, untouched);
        }
        CallSlot<std::uint32_t>(secret, kRelease);
        CallSlot<std::uint32_t>(command, kRelease);
    }
    SetPassphraseForTesting("");
}

}  // namespace
