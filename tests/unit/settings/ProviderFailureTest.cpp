// While the crypto provider fails, the record takes no failure for an empty password: a
// block it loads keeps its password text, and a block it would save with the password
// enciphered as the empty text is not saved.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "FTP/cipher/VPassphrase.h"
#include "FTP/cipher/VStoredText.h"
#include "FTP/settings/CVFTPSettings.h"
#include "support/TestHost.h"
#include "support/CipherTestSupport.h"

using namespace Marigold;

namespace {

// Checks what the settings record does with a stored password while the crypto provider is made to
// fail, first during loading and then during saving. BlockWithPassword builds the input: 68 zero
// bytes with 64 at offset 0 and the password's length in units at offset 64, followed by the
// units, low byte first. Both tests set a passphrase before enciphering anything and reset it at
// the end, so that it does not carry over into other tests.
std::vector<std::uint8_t> BlockWithPassword(const std::u16string& passwordText) {
    std::vector<std::uint8_t> block(68, 0);
    const std::uint32_t fixed = 64, length = static_cast<std::uint32_t>(passwordText.size());
    std::memcpy(block.data(), &fixed, 4);
    std::memcpy(block.data() + 64, &length, 4);
    for (char16_t unit : passwordText) {
        block.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        block.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return block;
}

TEST(SettingsProviderFailureTest, LoadKeepsThePasswordTextWhenTheProviderFails) {
    SetPassphraseForTesting(Testing::kVectorPassphrase);
    // Enciphered while the provider still works; the failure is switched on later.
    const std::u16string stored = ToStoredText(u"secret").c_str();
    auto services = Testing::NewServices();
    auto store = std::make_shared<Host::VMemoryBlockStore>();
    services->SetBlockStore(store);
    const std::vector<std::uint8_t> block = BlockWithPassword(stored);
    store->Store(kFTPSettingsBlockTag, block.data(), static_cast<std::uint32_t>(block.size()));

    {
        Testing::FailingProvider provider;
        // Must precede Acquire, since the password is deciphered during loading.
        Testing::FailingProvider::Fail(Testing::FailingProvider::kCrypt, 5);
        testing::internal::CaptureStdout();
        CVFTPSettings* settings = CVFTPSettings::Acquire(services.Get());
        testing::internal::GetCapturedStdout();
        ASSERT_NE(settings, nullptr);
        EXPECT_EQ(std::u16string(settings->Password().c_str()), stored) << "the loaded text, not an empty one";
        // Lifted before the release, so the failure covers the load and the reading of the
        // password only.
        Testing::FailingProvider::Reset();
        testing::internal::CaptureStdout();
        settings->Release();
        testing::internal::GetCapturedStdout();
    }
    SetPassphraseForTesting("");
}

TEST(SettingsProviderFailureTest, SaveLeavesTheStoredBlockWhenThePasswordCannotBeEnciphered) {
    SetPassphraseForTesting(Testing::kVectorPassphrase);
    auto services = Testing::NewServices();
    auto store = std::make_shared<Host::VMemoryBlockStore>();
    services->SetBlockStore(store);
    const std::vector<std::uint8_t> block = BlockWithPassword(ToStoredText(u"secret").c_str());
    store->Store(kFTPSettingsBlockTag, block.data(), static_cast<std::uint32_t>(block.size()));

    struct Case {
        const char* name;
        Testing::FailingProvider::Step step;
        std::u16string password;
        bool saved;
    };
    const Case cases[] = {
        {"a password, the provider refused", Testing::FailingProvider::kAcquire, u"other", false},
        {"a password, the encipherment refused", Testing::FailingProvider::kCrypt, u"other", false},
        // The empty text needs no provider: it is stored as it is.
        {"no password", Testing::FailingProvider::kCrypt, u"", true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Put back for each case, so that none depends on what an earlier one saved.
        store->Store(kFTPSettingsBlockTag, block.data(), static_cast<std::uint32_t>(block.size()));
        Testing::FailingProvider provider;
        CVFTPSettings* settings = CVFTPSettings::Acquire(services.Get());
        ASSERT_NE(settings, nullptr);
        // Marks the record as written, so that Release tries to save. It also makes a saved block
        // differ from the planted one, whose retries are 0.
        settings->SetRetries(7);
        settings->SetPassword(test.password.c_str());
        // Switched on only now: the load above has gone through, and the failure meets the
        // encipherment done while Release saves.
        Testing::FailingProvider::Fail(test.step, 5);
        testing::internal::CaptureStdout();
        settings->Release();
        testing::internal::GetCapturedStdout();
        const auto kept = store->Fetch(kFTPSettingsBlockTag);
        ASSERT_TRUE(kept.has_value());
        // A refused save drops everything, the new retries included, so the block must be the
        // planted one to the byte. A save that went through must have changed it.
        EXPECT_EQ(*kept == block, !test.saved);
    }
    SetPassphraseForTesting("");
}

}  // namespace
