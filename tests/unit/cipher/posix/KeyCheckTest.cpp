// POSIX only.
// The key check that a host keeps beside a preset's stored texts, and what a failing
// crypto provider means for a stored text: it has not deciphered.
#include <nettle/md5.h>

#include <array>

#include "support/CipherTestSupport.h"
#include "FTP/cipher/VStoredText.h"

namespace Marigold::Testing {
namespace {

using Check = std::array<std::uint8_t, Marigold::kKeyCheckBytes>;

Check KeyCheck() {
    std::uint8_t value[Marigold::kKeyCheckBytes] = {};
    EXPECT_TRUE(Marigold::VCipherKeyCheck(value));
    Check check;
    std::copy(std::begin(value), std::end(value), check.begin());
    return check;
}

// MD5 of the bytes, computed here without the module's provider.
Check Md5(const std::string& bytes) {
    md5_ctx context;
    md5_init(&context);
    md5_update(&context, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
    Check digest;
    md5_digest(&context, digest.size(), digest.data());
    return digest;
}

// The 36 bytes the key is hashed from: the passphrase's first 18 characters as UTF-16LE.
std::string KeyBytes(const std::string& passphrase) {
    std::string bytes;
    for (std::size_t i = 0; i < 18; ++i) {
        bytes += passphrase[i];
        bytes += '\0';
    }
    return bytes;
}

// The check is fixed (hosts keep it in files): the digest of our label and the key's
// bytes, and so not the key itself, which is the digest of the key's bytes alone.
TEST_F(CipherTest, KeyCheckIsTheLabelledDigestNotTheKey) {
    const Check check = KeyCheck();
    EXPECT_EQ(check, Md5("ftp-postencode key check 1" + KeyBytes(kVectorPassphrase)));
    EXPECT_NE(check, Md5(KeyBytes(kVectorPassphrase)));
    EXPECT_EQ(StdoutOf([] { KeyCheck(); }), "") << "the check is no encipherment and prints nothing";
}

// Two passphrases give the same check exactly when they give the same key.
TEST_F(CipherTest, KeyChecksAgreeExactlyWhenTheKeysDo) {
    struct Case {
        const char* other;
        bool same;
    };
    const Case cases[] = {
        {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", true},
        {"0F1E2D3C-4B5A-6978-0000-000000000000", true},  // differs after the 18th character
        {"0F1E2D3C-4B5A-6979-8796-A5B4C3D2E1F0", false},
        {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", false},  // digits are taken as written
        {"1F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", false},
    };
    const Check first = KeyCheck();
    const UTF16String cipher = Encrypted(U(u"server.example"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.other);
        Marigold::SetPassphraseForTesting(c.other);
        EXPECT_EQ(KeyCheck() == first, c.same);
        EXPECT_EQ(Encrypted(U(u"server.example")) == cipher, c.same);
    }
}

TEST_F(CipherTest, FailingProviderGivesNoKeyCheck) {
    for (auto step : {FailingProvider::kAcquire, FailingProvider::kCreateHash, FailingProvider::kHashData,
                      FailingProvider::kGetHashValue}) {
        SCOPED_TRACE(step);
        FailingProvider provider;
        FailingProvider::Fail(step, 5);
        std::uint8_t value[Marigold::kKeyCheckBytes] = {};
        EXPECT_FALSE(Marigold::VCipherKeyCheck(value));
        EXPECT_EQ(FailingProvider::Live(), 0) << "every handle went back";
    }
}

// A stored text that the provider could not decipher is not "deciphered": its reader keeps
// what it has (the settings record keeps the loaded text) instead of taking an empty text.
TEST_F(CipherTest, ProviderFailureIsNotADecipherment) {
    const UTF16String stored = Marigold::ToStoredText(u"p4ssword");
    for (auto step : {FailingProvider::kAcquire, FailingProvider::kCreateHash, FailingProvider::kHashData,
                      FailingProvider::kDeriveKey, FailingProvider::kCrypt}) {
        SCOPED_TRACE(step);
        FailingProvider provider;
        FailingProvider::Fail(step, 5);
        bool deciphered = true;
        UTF16String clear;
        StdoutOf([&] { clear = Marigold::FromStoredText(stored.c_str(), &deciphered); });
        EXPECT_FALSE(deciphered);
        EXPECT_EQ(Units(clear), u"");
    }
    bool deciphered = false;
    EXPECT_EQ(Units(Marigold::FromStoredText(stored.c_str(), &deciphered)), u"p4ssword");
    EXPECT_TRUE(deciphered);
}

}  // namespace
}  // namespace Marigold::Testing
