// The digests a store is checked by: the platform's hashes and the CRC-32 against known
// values (on Windows the system's hash providers), which digest a server's feature list
// offers, and the digest in a server's reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FTP/platform/VDigest.h"

namespace Marigold {
namespace {

// An algorithm without a digest gives "(none)", which matches no expected hex, so it shows as a
// failed comparison instead of a null dereference. The count of pieces must be at least 1; with 0
// nothing would be hashed.
std::string DigestOf(VDigestAlgorithm algorithm, const std::string& text, std::size_t pieces = 1) {
    std::unique_ptr<VDigest> digest = VMakeDigest(algorithm);
    if (!digest) return "(none)";
    // In pieces, as a file arrives a buffer at a time.
    std::size_t at = 0;
    for (std::size_t i = 0; i < pieces; ++i) {
        // The last piece takes whatever the division left over, so the sizes add up to the whole
        // text. In 7 pieces "123456789" goes in as six single bytes and then 3, while "abc" gives
        // six empty updates and then all 3 bytes, because 3 / 7 is 0.
        const std::size_t size = i + 1 == pieces ? text.size() - at : text.size() / pieces;
        digest->Update(text.data() + at, size);
        at += size;
    }
    return digest->Finish();
}

TEST(DigestTest, EachAlgorithmGivesTheKnownDigestWhateverThePieces) {
    struct Case {
        VDigestAlgorithm algorithm;
        std::string text;
        std::string hex;
    };
    // A million bytes fill exactly 15625 SHA-256 blocks of 64 bytes, so the padding needs a block
    // of its own. Cut in 7, the pieces are 142857 bytes long and end inside a block, which makes
    // the digest carry a partial block from one update to the next.
    const std::string million(1000000, 'a');
    const Case cases[] = {
        {VDigestAlgorithm::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {VDigestAlgorithm::Sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {VDigestAlgorithm::Sha256, million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {VDigestAlgorithm::Sha512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643"
         "ce80e2a9ac94fa54ca49f"},
        {VDigestAlgorithm::Sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {VDigestAlgorithm::Md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {VDigestAlgorithm::Crc32, "123456789", "cbf43926"},
        {VDigestAlgorithm::Crc32, "", "00000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(VDigestName(c.algorithm)) + " of " + std::to_string(c.text.size()) + " bytes");
        EXPECT_EQ(DigestOf(c.algorithm, c.text), c.hex);
        EXPECT_EQ(DigestOf(c.algorithm, c.text, 7), c.hex);
        // Ties the length function to the known values: 64 digits for SHA-256, 8 for CRC-32. The
        // empty CRC-32 text shows that leading zeros count.
        EXPECT_EQ(c.hex.size(), VDigestHexLength(c.algorithm));
    }
    EXPECT_EQ(VMakeDigest(VDigestAlgorithm::None), nullptr);
}

TEST(DigestTest, TheStrongestDigestTheServerOffersIsChosen) {
    struct Case {
        const char* what;
        std::vector<std::string> features;
        VDigestCommand command;
        VDigestAlgorithm algorithm;
    };
    using C = VDigestCommand;
    using A = VDigestAlgorithm;
    // The algorithm decides before the command does: XSHA256 wins over a HASH that offers only
    // MD5, and HASH is preferred only for the same algorithm. SHA-256 is expected even where
    // SHA-512 is offered too. Several rows list the weaker feature first, so that taking the first
    // match would fail.
    const Case cases[] = {
        {"HASH with SHA-256 among others",
         {"SIZE", "HASH SHA-1;SHA-256*;SHA-512;MD5", "XSHA256", "XCRC"},
         C::Hash,
         A::Sha256},
        {"HASH's current choice need not be SHA-256", {"HASH SHA-1*;SHA-256"}, C::Hash, A::Sha256},
        {"in lower case", {"hash sha-512;md5"}, C::Hash, A::Sha512},
        {"XSHA256 where HASH lacks SHA-256", {"HASH MD5", "XSHA256"}, C::XSha256, A::Sha256},
        {"XSHA512", {"XSHA512", "XSHA1"}, C::XSha512, A::Sha512},
        {"XSHA1 before XMD5", {"XMD5", "XSHA1"}, C::XSha1, A::Sha1},
        {"HASH MD5 before XMD5", {"XMD5", "HASH MD5"}, C::Hash, A::Md5},
        {"XCRC last", {"XCRC", "SIZE"}, C::XCrc, A::Crc32},
        {"HASH without a list", {"HASH", "XMD5"}, C::XMd5, A::Md5},
        {"no digest at all", {"SIZE", "REST STREAM", "MDTM", "UTF8"}, C::None, A::None},
        {"a feature that only begins like one", {"XSHA2560", "HASHES SHA-256"}, C::None, A::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const VDigestChoice choice = VChooseDigest(c.features);
        // Both halves matter, since HASH serves several algorithms and the command alone does not
        // say which digest will come back.
        EXPECT_EQ(choice.command, c.command);
        EXPECT_EQ(choice.algorithm, c.algorithm);
    }
}

TEST(DigestTest, TheDigestIsTakenFromTheReplyAsEachKindOfServerWritesIt) {
    const std::string sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    std::string upper = sha;
    // std::toupper is undefined for negative values, hence the cast to unsigned char. Digits stay
    // as they are.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        VDigestAlgorithm algorithm;
        // Empty where the reply holds no digest of the wanted kind; there is no separate error
        // result.
        std::string hex;
    };
    // Results are expected in lower case whatever the server wrote. Length tells a digest from
    // other words, so the 32 digits of an MD5 are not accepted as SHA-256. CRC-32 is the
    // exception: a short value is padded on the left, "1a2b" becoming "00001a2b", and a 0x prefix
    // is dropped.
    const Case cases[] = {
        {"HASH", {"213 SHA-256 0-2 " + sha + " a.mp4"}, VDigestAlgorithm::Sha256, sha},
        {"HASH of a name with spaces", {"213 SHA-256 0-2 " + sha + " my file.mp4"}, VDigestAlgorithm::Sha256, sha},
        {"after OPTS HASH's reply", {"200 SHA-256", "213 SHA-256 0-2 " + sha + " a"}, VDigestAlgorithm::Sha256, sha},
        {"XSHA256 in upper case", {"250 " + upper}, VDigestAlgorithm::Sha256, sha},
        {"the path first", {"250 a.mp4 " + sha}, VDigestAlgorithm::Sha256, sha},
        {"XCRC", {"250 CBF43926"}, VDigestAlgorithm::Crc32, "cbf43926"},
        {"XCRC without leading zeros", {"250 1a2b"}, VDigestAlgorithm::Crc32, "00001a2b"},
        {"XCRC with 0x", {"250 0xCBF43926"}, VDigestAlgorithm::Crc32, "cbf43926"},
        {"a digest of another length", {"250 900150983cd24fb0d6963f7d28e17f72"}, VDigestAlgorithm::Sha256, ""},
        {"a refusal", {"550 No such file"}, VDigestAlgorithm::Sha256, ""},
        {"no reply", {}, VDigestAlgorithm::Md5, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(VDigestInReply(c.lines, c.algorithm), c.hex);
    }
}

}  // namespace
}  // namespace Marigold
