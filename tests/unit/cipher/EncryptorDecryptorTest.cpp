// The cipher against the reference vectors, its text forms, and its diagnostic lines,
// also when the provider fails.
#include "support/CipherTestSupport.h"

namespace Marigold::Testing {
namespace {

using Marigold::SetPassphraseForTesting;

// A successful encipherment prints all three lines in this order, a successful decipherment only
// the first. The blank before the newline is part of the text, as the output is compared whole.
constexpr const char* kAcquired = "A cryptographic provider has been acquired. \n";
constexpr const char* kHashCreated = "A hash object has been created. \n";
constexpr const char* kHashed = "The password has been added to the hash. \n";

// A line with the provider's code, which shows as a signed number.
std::string Line(const char* format, std::uint32_t code) {
    char line[128];
    // The format must hold exactly one %d. A code with its top bit set comes out negative:
    // 0x80090020 shows as -2146893792.
    std::snprintf(line, sizeof line, format, static_cast<int>(code));
    return line;
}

TEST_F(CipherTest, ReferenceVectorsBothWays) {
    const std::vector<Vector> rows = ReadVectors();
    // Without this, an empty list of vectors would let the loop pass without checking anything.
    ASSERT_FALSE(rows.empty());
    for (const Vector& row : rows) {
        SCOPED_TRACE(row.passphrase + " / " + row.clearUtf8);
        // The key is made from the passphrase, so it has to be set before either direction runs
        // for this row.
        SetPassphraseForTesting(row.passphrase);
        EXPECT_EQ(Hex(Encrypted(row.clear)), Hex(row.cipher));

        EncryptorDecryptor cipher;
        UTF16String clear;
        EXPECT_EQ(cipher.Decrypt(row.cipher, clear), 0);
        EXPECT_EQ(Units(clear), Units(row.clear));
    }
}

TEST_F(CipherTest, EmptyTextsCorrespondWithoutProviderOrLines) {
    EncryptorDecryptor cipher;
    // Both outputs start with text, so finding them empty proves that the calls cleared them.
    UTF16String cipherText = U(u"earlier");
    UTF16String clear = U(u"earlier");
    const std::string printed = StdoutOf([&] {
        EXPECT_EQ(cipher.Encrypt(UTF16String(), cipherText), 0);
        EXPECT_EQ(cipher.Decrypt(UTF16String(), clear), 0);
    });
    EXPECT_TRUE(cipherText.empty()) << "the empty text has no prefix";
    EXPECT_TRUE(clear.empty());
    // Acquiring a provider prints a line whether it succeeds or fails, so no output means that the
    // provider was never asked.
    EXPECT_EQ(printed, "");
}

TEST_F(CipherTest, TextWithoutPrefixIsRefusedAndClearKept) {
    // Each text misses the prefix WIN1.0 in its own way: another version, lower case, cut short,
    // cut by one character, not at the start, or a comma for the point.
    const std::u16string texts[] = {u"WIN2.0\u19ED", u"win1.0\u19ED", u"WI", u"WIN1.", u"XWIN1.0\u19ED", u"WIN1,0"};
    for (const std::u16string& text : texts) {
        SCOPED_TRACE(Hex(U(text)));
        EncryptorDecryptor cipher;
        UTF16String clear = U(u"kept");
        // A missing prefix is the one failure reported as -1 here; when a provider step fails,
        // Decrypt returns 0 and prints lines instead.
        const std::string printed = StdoutOf([&] { EXPECT_EQ(cipher.Decrypt(U(text), clear), -1); });
        EXPECT_EQ(Units(clear), u"kept");
        EXPECT_EQ(printed, "");
    }
}

TEST_F(CipherTest, AnythingAfterPrefixDeciphers) {
    EncryptorDecryptor cipher;
    UTF16String clear = U(u"earlier");
    EXPECT_EQ(cipher.Decrypt(U(u"WIN1.0"), clear), 0);
    EXPECT_TRUE(clear.empty()) << "the prefix alone is the empty text";

    clear = U(u"earlier");
    // RC4 is a stream cipher without padding or integrity check, so any units decipher to
    // something, even a lone surrogate such as 0xD800. Success therefore does not show that the
    // text was enciphered with this key.
    EXPECT_EQ(cipher.Decrypt(U(u"WIN1.0\uFFFF\xD800\x1234\x0041"), clear), 0);
    EXPECT_NE(Units(clear), u"earlier");

    // A deciphered unit 0x0000 ends the clear text.
    std::u16string units = Units(Encrypted(U(u"abc")));
    // Units 0 to 5 are the prefix, so unit 7 carries the second character, 'b' combined with the
    // key stream by exclusive or. A further exclusive or with 'b' leaves the bare key stream,
    // which deciphers to 0x0000; "abc" becomes 'a', 0, 'c' and is cut to "a".
    units[7] ^= u'b';
    EXPECT_EQ(cipher.Decrypt(U(units), clear), 0);
    EXPECT_EQ(Units(clear), u"a");
}

TEST_F(CipherTest, SameTextSameCipherAndEveryLeadingPartIsALeadingPart) {
    const UTF16String whole = U(u"upload/2024/final-cut_v2 (export).mov ok");
    const UTF16String cipher = Encrypted(whole);
    // Six units of prefix, then one cipher unit for each clear unit.
    ASSERT_EQ(cipher.length(), whole.length() + 6);
    EXPECT_EQ(Units(Encrypted(whole)), Units(cipher)) << "no salt, no IV";
    // The loop starts at 1 because the empty text enciphers to nothing at all, not to the bare
    // prefix. For the k leading characters, the first k + 6 units of the whole cipher text must
    // come out, as the key stream starts anew with each call.
    for (std::size_t k = 1; k < whole.length(); ++k)
        EXPECT_EQ(Units(Encrypted(whole.substr(0, k))), Units(cipher.substr(0, k + 6))) << k;
    EXPECT_EQ(Units(Encrypted(U(u"ab"))), Units(Encrypted(U(u"abc")).substr(0, 8)));
}

TEST_F(CipherTest, OnlyTheFirst18PassphraseCharactersMakeTheKey) {
    const UTF16String clear = U(u"password");
    // The first 18 characters end with the third group, 0F1E2D3C-4B5A-6978. The second passphrase
    // differs only after them, the third in the 18th character itself, and the fourth only in the
    // case of its first group.
    SetPassphraseForTesting("0F1E2D3C-4B5A-6978-0000-000000000000");
    const UTF16String first = Encrypted(clear);
    SetPassphraseForTesting("0F1E2D3C-4B5A-6978-FFFF-FFFFFFFFFFFF");
    EXPECT_EQ(Units(Encrypted(clear)), Units(first));
    SetPassphraseForTesting("0F1E2D3C-4B5A-6979-0000-000000000000");
    EXPECT_NE(Units(Encrypted(clear)), Units(first));
    SetPassphraseForTesting("0f1e2d3c-4B5A-6978-0000-000000000000");
    EXPECT_NE(Units(Encrypted(clear)), Units(first)) << "the digits are taken as they are";
}

TEST_F(CipherTest, SuccessfulOperationsPrintTheirLines) {
    EncryptorDecryptor cipher;
    UTF16String cipherText;
    UTF16String clear;
    EXPECT_EQ(StdoutOf([&] { cipher.Encrypt(U(u"abc"), cipherText); }),
              std::string(kAcquired) + kHashCreated + kHashed);
    // This deciphers what the call above produced, so the two must stay in this order.
    EXPECT_EQ(StdoutOf([&] { cipher.Decrypt(cipherText, clear); }), kAcquired);
    EXPECT_EQ(Units(clear), u"abc");
}

// One failing step each; the later steps run on and print their own lines.
struct FailureCase {
    const char* name;
    // The step made to fail, and below it the code the provider then reports, which the
    // encipherment lines may show.
    FailingProvider::Step step;
    std::uint32_t code;
    // A second failing step (the new-key-set acquisition after kVCryptErrorBadKeySet).
    FailingProvider::Step second;
    std::uint32_t secondCode;
    // The whole expected output of Encrypt, compared exactly, so the order of the lines and each
    // missing newline count.
    std::string encryptLines;
    // When false, Encrypt must leave an empty text, even if the output held something before.
    bool encryptYieldsCipher;
    std::string decryptLines;
    // When false, Decrypt must leave the output as it was, unlike Encrypt, which empties it.
    bool decryptYieldsClear;
    int stepTimes = -1;  // how often the first step fails; -1: every time
};

constexpr std::uint32_t kCode = 0x80090020;  // shows as a negative number
// Stands for "no second step"; the test looks for it before arming a second failure.
constexpr auto kNone = FailingProvider::kStepCount;
using Marigold::kVCryptErrorBadKeySet;

// What the platform's provider answers when a step is given no handle (the earlier step
// that should have made it failed). The codes are the provider's own, so the lines that
// carry them are asked of the provider rather than written down.
struct EmptyHandleCodes {
    std::uint32_t createHashWithoutProvider;
    std::uint32_t hashWithoutHash;
    // Deriving a key takes two handles, so two situations are told apart: after a failed
    // acquisition both are empty, while after a failed hash creation the provider is real and only
    // the hash is empty.
    std::uint32_t deriveWithoutProvider;
    std::uint32_t deriveWithoutHash;
    std::uint32_t encryptWithoutKey;
};

EmptyHandleCodes PlatformEmptyHandleCodes() {
    // The platform's provider is asked directly, so that the codes are real answers and not those
    // of an armed failure.
    const Marigold::VCryptoProvider& api = Marigold::PlatformCryptoProvider();
    EmptyHandleCodes codes{};
    Marigold::VCryptHash hash = 0;
    Marigold::VCryptKey key = 0;
    const std::uint8_t data[36] = {};
    api.CreateHash(0, Marigold::kVCryptAlgorithmMD5, 0, 0, &hash);
    // The last error is read straight after each call, because the next failing call would replace
    // it.
    codes.createHashWithoutProvider = api.LastError();
    api.HashData(0, data, sizeof data, 0);
    codes.hashWithoutHash = api.LastError();
    api.DeriveKey(0, Marigold::kVCryptAlgorithmRC4, 0, Marigold::kVCryptKeyLength128, &key);
    codes.deriveWithoutProvider = api.LastError();
    Marigold::VCryptProvider provider = 0;
    // A real provider is needed to reach the case in which only the hash is missing. If it cannot
    // be acquired, deriveWithoutHash keeps its 0.
    if (api.AcquireContext(&provider, nullptr, Marigold::kVCryptEnhancedProviderName, Marigold::kVCryptProviderRsaFull,
                           0)) {
        api.DeriveKey(provider, Marigold::kVCryptAlgorithmRC4, 0, Marigold::kVCryptKeyLength128, &key);
        codes.deriveWithoutHash = api.LastError();
        // Released only after the code has been read, so that the release cannot change it.
        api.ReleaseContext(provider, 0);
    }
    // Six bytes, as many as the three 16-bit units of "abc", the text that the failure test
    // enciphers.
    std::uint8_t buffer[6] = {};
    std::uint32_t length = sizeof buffer;
    api.Encrypt(0, 0, true, 0, buffer, &length, sizeof buffer);
    codes.encryptWithoutKey = api.LastError();
    return codes;
}

std::vector<FailureCase> FailureCases() {
    const EmptyHandleCodes empty = PlatformEmptyHandleCodes();
    // Encrypt does not stop at a refused acquisition: the four later steps each run with an empty
    // handle and print their own line with the provider's code.
    const std::string kEncryptWithoutProvider =
        Line("Error %d during CryptCreateHash Key!\n", empty.createHashWithoutProvider) +
        Line("Error %d during CryptHashData Key!\n", empty.hashWithoutHash) +
        Line("Error %d during Cryptderive Key!\n", empty.deriveWithoutProvider) +
        Line("Error %d during CryptEncrypt Key!\n", empty.encryptWithoutKey);
    // The decipherment lines carry no code. The first and the last have no newline either, so the
    // first runs straight into the message after it.
    const std::string kDecryptWithoutProvider =
        "Error during CryptCreateHashError during CryptHashData!\nError during CryptDeriveKey!\n"
        "Error during CryptDecrypt";

    // Each row gives the failure, then the output and outcome of Encrypt, then those of Decrypt.
    // The lines follow the order acquire, create hash, hash, derive, encipher or decipher,
    // release. Among the releases, Encrypt reports the hash and the provider but not the key, and
    // Decrypt reports none.
    return {
        {"provider refused", FailingProvider::kAcquire, 5, kNone, 0,
         "A cryptographic service handle could not be acquired.\n" + kEncryptWithoutProvider, false,
         "A cryptographic service handle could not be acquired.\n" + kDecryptWithoutProvider, false},
        {"new key container made", FailingProvider::kAcquire, kVCryptErrorBadKeySet, kNone, 0,
         std::string("A new key container has been created.\n") + kHashCreated + kHashed, true,
         "A new key container has been created.\n", true},
        // Another process made the container between the two acquisitions: it is taken.
        {"new key container made meanwhile", FailingProvider::kAcquire, kVCryptErrorBadKeySet,
         FailingProvider::kAcquireNewKeySet, Marigold::kVCryptErrorKeySetExists,
         kAcquired + std::string(kHashCreated) + kHashed, true, kAcquired, true, 1},
        {"new key container refused", FailingProvider::kAcquire, kVCryptErrorBadKeySet,
         FailingProvider::kAcquireNewKeySet, kCode, "Could not create a new key container.\n" + kEncryptWithoutProvider,
         false, "Could not create a new key container.\n" + kDecryptWithoutProvider, false},
        {"hash refused", FailingProvider::kCreateHash, kCode, kNone, 0,
         kAcquired + Line("Error %d during CryptCreateHash Key!\n", kCode) +
             Line("Error %d during CryptHashData Key!\n", empty.hashWithoutHash) +
             Line("Error %d during Cryptderive Key!\n", empty.deriveWithoutHash) +
             Line("Error %d during CryptEncrypt Key!\n", empty.encryptWithoutKey),
         false,
         std::string(kAcquired) +
             "Error during CryptCreateHashError during CryptHashData!\nError during CryptDeriveKey!\n"
             "Error during CryptDecrypt",
         false},
        // The key is then made from a hash without the passphrase: what it gives is not used.
        {"hashing refused", FailingProvider::kHashData, kCode, kNone, 0,
         kAcquired + std::string(kHashCreated) + Line("Error %d during CryptHashData Key!\n", kCode), false,
         std::string(kAcquired) + "Error during CryptHashData!\n", false},
        {"key refused", FailingProvider::kDeriveKey, kCode, kNone, 0,
         kAcquired + std::string(kHashCreated) + kHashed + Line("Error %d during Cryptderive Key!\n", kCode) +
             Line("Error %d during CryptEncrypt Key!\n", empty.encryptWithoutKey),
         false, std::string(kAcquired) + "Error during CryptDeriveKey!\nError during CryptDecrypt", false},
        {"encipherment refused", FailingProvider::kCrypt, kCode, kNone, 0,
         kAcquired + std::string(kHashCreated) + kHashed + Line("Error %d during CryptEncrypt Key!\n", kCode), false,
         std::string(kAcquired) + "Error during CryptDecrypt", false},
        // Releases that fail come after the work is done: the result stands.
        {"hash not destroyed", FailingProvider::kDestroyHash, kCode, kNone, 0,
         std::string(kAcquired) + kHashCreated + kHashed + "Error during CryptDestroyHash", true, kAcquired, true},
        {"key not destroyed", FailingProvider::kDestroyKey, kCode, kNone, 0,
         std::string(kAcquired) + kHashCreated + kHashed, true, kAcquired, true},
        {"provider not released", FailingProvider::kReleaseContext, kCode, kNone, 0,
         std::string(kAcquired) + kHashCreated + kHashed + "Error during CryptReleaseContext", true, kAcquired, true},
    };
}

TEST_F(CipherTest, FailingProviderStepsPrintTheirLinesAndNeverYieldGarbage) {
    const UTF16String clear = U(u"abc");
    // Computed before the failing provider exists, so it is a sound reference for every case and
    // also the input for Decrypt.
    const UTF16String expectedCipher = Encrypted(clear);
    FailingProvider provider;
    for (const FailureCase& test : FailureCases()) {
        SCOPED_TRACE(test.name);
        // Clears what the previous case armed; otherwise its failures would carry over into this
        // one.
        FailingProvider::Reset();
        // Armed once for both operations. With stepTimes 1 the single failure is spent by Encrypt,
        // so Decrypt acquires the provider at its first attempt.
        FailingProvider::Fail(test.step, test.code, test.stepTimes);
        if (test.second != kNone) FailingProvider::Fail(test.second, test.secondCode);

        EncryptorDecryptor cipher;
        UTF16String cipherText = U(u"earlier");
        // 1 is neither success nor the -1 of a missing prefix, so the 0 found below must come from
        // the call.
        std::int32_t result = 1;
        EXPECT_EQ(StdoutOf([&] { result = cipher.Encrypt(clear, cipherText); }), test.encryptLines);
        // A provider failure still returns 0. The caller of Encrypt can tell it only by the empty
        // cipher text, and the caller of Decrypt only by the unchanged output.
        EXPECT_EQ(result, 0);
        EXPECT_EQ(Units(cipherText), test.encryptYieldsCipher ? Units(expectedCipher) : u"");
        EXPECT_EQ(FailingProvider::Live(), 0) << "every handle obtained is given back";

        UTF16String deciphered = U(u"earlier");
        EXPECT_EQ(StdoutOf([&] { result = cipher.Decrypt(expectedCipher, deciphered); }), test.decryptLines);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(Units(deciphered), test.decryptYieldsClear ? u"abc" : u"earlier");
        EXPECT_EQ(FailingProvider::Live(), 0);
    }
}

TEST_F(CipherTest, NewKeyContainerIsAskedOfTheDefaultProvider) {
    FailingProvider provider;
    FailingProvider::Fail(FailingProvider::kAcquire, kVCryptErrorBadKeySet);
    EncryptorDecryptor cipher;
    UTF16String cipherText;
    StdoutOf([&] { cipher.Encrypt(U(u"a"), cipherText); });
    // A null provider name stands for the default provider; the recorded text shows that the
    // second acquisition was made without a name.
    EXPECT_EQ(FailingProvider::NewKeySetName(), "(null)");

    // Any other refusal does not try again.
    FailingProvider::Reset();
    // Only kVCryptErrorBadKeySet leads to a new key container, so with this code the second
    // acquisition must not take place.
    FailingProvider::Fail(FailingProvider::kAcquire, kCode);
    StdoutOf([&] { cipher.Encrypt(U(u"a"), cipherText); });
    EXPECT_EQ(FailingProvider::NewKeySetName(), "(not called)");
}

}  // namespace
}  // namespace Marigold::Testing
