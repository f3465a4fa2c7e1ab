// The stored text: cipher text bytes, a closing byte 0, and the host's text encoding.
#include "support/CipherTestSupport.h"
#include "FTP/cipher/VStoredText.h"

namespace Marigold::Testing {
namespace {

using Marigold::Decode;
using Marigold::Encode;
using Marigold::FromStoredText;
using Marigold::ToStoredText;
using Bytes = std::vector<std::uint8_t>;

// Six units of two bytes each, low byte first. The units that encipher the clear text therefore
// start at index 6, which the tests below use as cipher[6 + i] and substr(6, 1).
const Bytes kPrefixBytes = {0x57, 0x00, 0x49, 0x00, 0x4E, 0x00, 0x31, 0x00, 0x2E, 0x00, 0x30, 0x00};

Bytes BytesOf(const UTF16String& units) {
    Bytes bytes;
    for (std::size_t i = 0; i < units.length(); ++i) {
        bytes.push_back(static_cast<std::uint8_t>(units[i] & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(units[i] >> 8));
    }
    return bytes;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes joined;
    for (const Bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

// The text and the flag are compared together because an empty clear text is ambiguous alone: a
// stored empty text gives it (with true) and so does a refused text (with false).
struct Read {
    std::u16string clear;
    bool deciphered;
    bool operator==(const Read&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Read& read) {
    return out << Hex(U(read.clear)) << (read.deciphered ? " (deciphered)" : " (not deciphered)");
}

Read ReadStored(const UTF16String& stored) {
    bool deciphered = true;
    const UTF16String clear = FromStoredText(stored.c_str(), &deciphered);
    return {Units(clear), deciphered};
}

Read ReadBytes(const Bytes& bytes) { return ReadStored(Encode(bytes)); }

// The 16-bit key-stream values of the first count positions under the test passphrase.
std::u16string KeyStream(std::size_t count) {
    // A cipher unit is the clear unit XOR the stream value at its position, so XOR with the known
    // 'a' leaves the stream. If 'a' (0x61) enciphers to 0x0063, the stream value is 0x0002.
    const std::u16string probe(count, u'a');
    std::u16string cipher = Units(EncryptedText(U(probe)));
    std::u16string stream;
    for (std::size_t i = 0; i < count; ++i) stream += static_cast<char16_t>(cipher[6 + i] ^ u'a');
    return stream;
}

TEST_F(CipherTest, EmptyClearTextStoresAsOneZeroByte) {
    const UTF16String oneZero = Encode(Bytes{0});
    EXPECT_EQ(Units(ToStoredText(nullptr)), Units(oneZero));
    EXPECT_EQ(Units(ToStoredText(u"")), Units(oneZero));
    EXPECT_EQ(ReadStored(oneZero), (Read{u"", true}));
}

TEST_F(CipherTest, StoredTextHoldsPrefixUnitsAndClosingZero) {
    for (const Vector& row : ReadVectors()) {
        if (row.passphrase != kVectorPassphrase) continue;
        SCOPED_TRACE(row.clearUtf8);
        const UTF16String stored = ToStoredText(row.clear.c_str());
        EXPECT_EQ(Marigold::StringUtils::VWLen(stored.c_str()), stored.length())
            << "a stored text travels as a NUL-terminated text";
        EXPECT_EQ(Decode(stored), Join({BytesOf(row.cipher), {0}}));
        // 12 prefix bytes, two for each clear unit and the closing one: a clear text of 3 units
        // takes 2 * 3 + 13 = 19 bytes.
        EXPECT_EQ(Decode(stored).size(), 2 * row.clear.length() + 13);
        EXPECT_EQ(ReadStored(stored), (Read{Units(row.clear), true}));
    }
}

TEST_F(CipherTest, StoredTextsOfOtherShapesAreReadUpToTheirFirstZeroUnit) {
    const UTF16String abc = Encrypted(U(u"abc"));
    const Bytes c0 = BytesOf(abc.substr(6, 1));
    const Bytes c1 = BytesOf(abc.substr(7, 1));
    const std::uint8_t lone = 0x41;
    // A lone last byte is a unit of its own with high byte 0.
    UTF16String withLone = abc.substr(0, 7);
    withLone += static_cast<VUnit>(lone);
    UTF16String loneClear;
    EncryptorDecryptor().Decrypt(withLone, loneClear);

    // For these shapes reading stops at the first zero unit. What stands before it must begin with
    // the prefix or be empty, which counts as an empty text. So prefix, c0, 00 00, c1 gives "a"
    // and c1 is not read, while input of no bytes is refused.
    const struct {
        const char* name;
        Bytes bytes;
        Read expected;
    } cases[] = {
        {"no bytes", {}, {u"", false}},
        {"first unit 0x0000", {0x00, 0x00, 0x57, 0x00}, {u"", true}},
        {"first unit 0x0000, odd, closing 0", Join({{0x00, 0x00}, kPrefixBytes, c0, {0}}), {u"", true}},
        {"W alone", {0x57}, {u"", false}},
        {"whole units, no closing 0", Join({kPrefixBytes, c0, c1}), {u"ab", true}},
        {"zero unit inside, even", Join({kPrefixBytes, c0, {0x00, 0x00}, c1}), {u"a", true}},
        {"lone last byte", Join({kPrefixBytes, c0, {lone}}), {Units(loneClear), true}},
        {"closing 0 without prefix", {0x58, 0x00, 0x59, 0x00, 0x00}, {u"", false}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(ReadBytes(test.bytes), test.expected);
    }
    EXPECT_EQ(ReadStored(U(u"not base64!")), (Read{u"", false}));
}

TEST_F(CipherTest, EveryClearTextComesBackAlsoWhenItsCipherHoldsZeroUnits) {
    const std::u16string stream = KeyStream(40);
    // A clear unit equal to the key stream at its position enciphers to 0x0000: at the
    // start, in the middle, at the end, and twice.
    for (const std::vector<std::size_t>& positions : {std::vector<std::size_t>{0}, {17}, {39}, {3, 30}}) {
        std::u16string clear(40, u'x');
        for (std::size_t p : positions) {
            // A zero stream value would make the clear unit 0 too, and c_str() would then hand
            // over a text that ends there.
            ASSERT_NE(stream[p], 0) << "a passphrase whose key stream has no zero here";
            clear[p] = stream[p];
        }
        SCOPED_TRACE(Hex(U(clear)));
        const UTF16String cipher = Encrypted(U(clear));
        for (std::size_t p : positions) ASSERT_EQ(cipher[6 + p], 0);

        // With prefix and closing byte in place (12 + 80 + 1 = 93 bytes) zero units inside do not
        // end the reading, and the 40 units come back whole.
        EXPECT_EQ(ReadStored(ToStoredText(U(clear).c_str())), (Read{clear, true}));

        // Such a stored text as it is written where the cipher text is cut at its first
        // zero unit still reads, as the clear text cut at the same place.
        const std::size_t cut = positions.front();
        EXPECT_EQ(ReadBytes(Join({BytesOf(cipher.substr(0, 6 + cut)), {0}})), (Read{clear.substr(0, cut), true}));
    }
}

TEST_F(CipherTest, ClearUnitsRoundTripAsTheyAre) {
    // Lone surrogates would be lost in a conversion that insists on valid UTF-16, so these texts
    // show that units pass through untouched; the 2000 units cover a long text.
    const std::u16string texts[] = {
        u"\xD800 lone high", u"lone low \xDC00", u"\xFFFF\xFFFE", u"\U0001F600 pair", std::u16string(2000, u'z'),
    };
    for (const std::u16string& text : texts) {
        SCOPED_TRACE(Hex(U(text.substr(0, 16))));
        EXPECT_EQ(ReadStored(ToStoredText(U(text).c_str())), (Read{text, true}));
    }
}

}  // namespace
}  // namespace Marigold::Testing
