// Sealed presets: the cryptography under them against published vectors, and a whole
// preset file against one made by an implementation of its own, so that the same bytes come
// out of nettle here and of CNG on Windows (this program runs under wine too), and a preset
// written on one platform opens on the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "Preset.h"
#include "PresetCrypto.h"

using namespace Marigold;
using namespace Marigold::Cli;

namespace {

std::vector<std::uint8_t> Hex(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::vector<std::uint8_t> Range(std::uint8_t first, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

TEST(PresetCrypto, HkdfGivesTheRfc5869Output) {
    // RFC 5869, A.1: HKDF-SHA-256 with a salt and an info of its own.
    std::vector<std::uint8_t> out(42);
    ASSERT_TRUE(PresetCrypto::Hkdf(std::vector<std::uint8_t>(22, 0x0b), Range(0x00, 13),
                                   std::string("\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9"), out));
    EXPECT_EQ(out, Hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
}

TEST(PresetCrypto, AesGcmGivesTheNistOutputAndOpensOnlyWhatItSealed) {
    // GCM's published test case 16: AES-256, a 96-bit nonce, additional data.
    const std::vector<std::uint8_t> key = Hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const std::vector<std::uint8_t> nonce = Hex("cafebabefacedbaddecaf888");
    const std::vector<std::uint8_t> aad = Hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    const std::vector<std::uint8_t> plain =
        Hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aed"
            "f5aa0de657ba637b39");
    std::vector<std::uint8_t> sealed;
    ASSERT_TRUE(PresetCrypto::Seal(key, nonce, aad, plain, sealed));
    EXPECT_EQ(sealed, Hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1"
                          "056828838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"));
    std::vector<std::uint8_t> opened;
    ASSERT_TRUE(PresetCrypto::Open(key, nonce, aad, sealed, opened));
    EXPECT_EQ(opened, plain);

    // Any bit changed anywhere, in the text, its tag, the additional data or the nonce, and
    // nothing opens; nor does a text cut short.
    struct Case {
        const char* what;
        std::vector<std::uint8_t> sealed, aad, nonce;
    };
    std::vector<Case> cases;
    for (const std::size_t at : {std::size_t{0}, plain.size() - 1, plain.size(), sealed.size() - 1}) {
        Case flipped{"a bit of the sealed text", sealed, aad, nonce};
        flipped.sealed[at] ^= 0x01;
        cases.push_back(flipped);
    }
    Case changedData{"the additional data", sealed, aad, nonce};
    changedData.aad[0] ^= 0x80;
    cases.push_back(changedData);
    Case changedNonce{"the nonce", sealed, aad, nonce};
    changedNonce.nonce[11] ^= 0x01;
    cases.push_back(changedNonce);
    cases.push_back({"cut short", std::vector<std::uint8_t>(sealed.begin(), sealed.end() - 1), aad, nonce});
    cases.push_back({"shorter than a tag", std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + 15), aad, nonce});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> none{1};
        EXPECT_FALSE(PresetCrypto::Open(key, c.nonce, c.aad, c.sealed, none));
        EXPECT_TRUE(none.empty());
    }
}

// A sealed preset file as an implementation of its own wrote it (HKDF-SHA-256 and
// AES-256-GCM of a general-purpose library): secret 00..1f, salt 40..4f, nonce 60..6b.
const char kSealedVector[] =
    "{\n"
    "  \"format\": 2,\n"
    "  \"salt\": \"404142434445464748494a4b4c4d4e4f\",\n"
    "  \"keycheck\": \"ba3eb34583d03b4ba7bfd49f779681fd\",\n"
    "  \"nonce\": \"606162636465666768696a6b\",\n"
    "  \"sealed\": "
    "\"4142b46562c7926339e18435467c6859c6b1901da243cc74a4ca61bae43b9999c43ec11c1bf84493a614c0239b0016de617ff8035e80"
    "a69b9a41417799ee9463f28631432824776a3be2c8f0a69482045dbc66b8dc16d574f3c94f0b3a46d3dd76e79c39d42c926a1d239f838a"
    "bb98ca801aff8cd36a\"\n"
    "}\n";
const char16_t kServerCopy[] = u"VwBJAE4AMQAuADAAnY/kFeK6/HRixy3n7VgWKBtFAA==";

VPreset VectorPreset() {
    VPreset preset;
    // In the order of the sheet, as a preset is applied.
    preset.values = {{kServerCopyID, UTF16String(kServerCopy)},
                     {kPortID, std::int32_t{2121}},
                     {kDirectoryCopyID, UTF16String(u"AA==")},
                     {kRetriesID, std::int32_t{3}},
                     {kRecycleID, true}};
    return preset;
}

TEST(SealedPreset, IsTheFileOfTheSharedVectorAndOpensAsItsValues) {
    const std::vector<std::uint8_t> secret = Range(0x00, 32);
    const std::vector<std::uint8_t> salt = Range(0x40, kPresetSaltSize);
    const std::vector<std::uint8_t> nonce = Range(0x60, kPresetNonceSize);
    EXPECT_EQ(VSealPreset(VectorPreset(), secret, std::span<const std::uint8_t, kPresetSaltSize>(salt),
                          std::span<const std::uint8_t, kPresetNonceSize>(nonce)),
              kSealedVector);

    const VPresetParse parsed = VParsePreset(kSealedVector);
    ASSERT_TRUE(parsed.sealed) << parsed.error;
    const VPresetOpen opened = VOpenPreset(*parsed.sealed, secret);
    ASSERT_EQ(opened.opening, VPresetOpening::Opened);
    ASSERT_TRUE(opened.parse.preset) << opened.parse.error;
    const VPreset expected = VectorPreset();
    ASSERT_EQ(opened.parse.preset->values.size(), expected.values.size());
    for (std::size_t i = 0; i < expected.values.size(); ++i) {
        EXPECT_EQ(opened.parse.preset->values[i].id, expected.values[i].id);
        EXPECT_TRUE(opened.parse.preset->values[i].value == expected.values[i].value);
    }

    // Two seals of one preset share neither salt nor text: no key stream is used twice.
    const std::string first = VSealPreset(expected, secret), second = VSealPreset(expected, secret);
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first, second);
    EXPECT_EQ(first.find("VwBJAE4A"), std::string::npos);
}

TEST(SealedPreset, OpensUnderNoOtherSecretAndNotOnceChanged) {
    const std::vector<std::uint8_t> secret = Range(0x00, 32);
    std::vector<std::uint8_t> other = secret;
    other[31] ^= 1;
    const VPresetParse parsed = VParsePreset(kSealedVector);
    ASSERT_TRUE(parsed.sealed);
    EXPECT_EQ(VOpenPreset(*parsed.sealed, other).opening, VPresetOpening::OtherPassphrase);

    // One digit of each member changed: a salt or a keycheck of someone else's tells of
    // another passphrase, any other change of a changed file.
    const std::string text(kSealedVector);
    const struct {
        const char* member;
        VPresetOpening opening;
    } cases[] = {
        {"\"salt\": \"", VPresetOpening::OtherPassphrase},
        {"\"keycheck\": \"", VPresetOpening::OtherPassphrase},
        {"\"nonce\": \"", VPresetOpening::Damaged},
        {"\"sealed\": \"", VPresetOpening::Damaged},
        {"\"\n}", VPresetOpening::Damaged},  // the last digit of the tag
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        std::string changed = text;
        const std::size_t member = changed.find(c.member);
        ASSERT_NE(member, std::string::npos);
        const std::size_t at = c.member[0] == '"' && c.member[1] == '\n' ? member - 1 : member + std::strlen(c.member);
        changed[at] = changed[at] == '0' ? '1' : '0';
        const VPresetParse changedParse = VParsePreset(changed);
        ASSERT_TRUE(changedParse.sealed) << changedParse.error;
        EXPECT_EQ(VOpenPreset(*changedParse.sealed, secret).opening, c.opening);
    }
}

TEST(SealedPreset, MalformedFilesAreRefusedWithOneLine) {
    const std::string good(kSealedVector);
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"a member of no preset", replaced("\"format\": 2,", "\"format\": 2, \"comment\": \"mine\",")},
        {"properties in the clear beside the seal",
         replaced("\"format\": 2,", "\"format\": 2, \"properties\": {\"5501\": 21},")},
        {"a short salt", replaced("\"404142", "\"4142")},
        {"a salt in capitals", replaced("4a4b4c4d4e4f", "4A4B4C4D4E4F")},
        {"no nonce", replaced("\"nonce\": \"606162636465666768696a6b\",", "")},
        {"a sealed text of an odd length", replaced("\"4142b4", "\"142b4")},
        {"a sealed text shorter than its tag", replaced(good.substr(good.find("\"4142b4"), 200), "\"00\"")},
        {"a sealed text of no hex", replaced("\"4142b4", "\"zz42b4")},
        {"an unsealed preset with a member of no preset",
         "{\"format\": 1, \"keycheck\": \"0123456789abcdef0123456789abcdef\", \"properties\": {}, \"x\": 1}"},
        {"an unsealed preset's copy that decodes to no bytes",
         "{\"format\": 1, \"keycheck\": \"0123456789abcdef0123456789abcdef\", \"properties\": {\"5524\": \"\"}}"},
        {"an unsealed preset's copy of no base64",
         "{\"format\": 1, \"keycheck\": \"0123456789abcdef0123456789abcdef\", \"properties\": {\"5524\": \"====\"}}"},
        {"format 3", replaced("\"format\": 2", "\"format\": 3")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const VPresetParse parsed = VParsePreset(c.text);
        EXPECT_FALSE(parsed.preset || parsed.sealed);
        EXPECT_FALSE(parsed.error.empty());
        EXPECT_EQ(parsed.error.find('\n'), std::string::npos);
    }
}

}  // namespace
