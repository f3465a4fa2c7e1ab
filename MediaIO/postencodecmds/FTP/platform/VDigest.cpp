/*
 * Finds the strongest digest a server's feature lines offer, computes that digest over local data,
 * and takes the server's own value out of its reply, so that the two can be compared as lowercase
 * hex. VChooseDigest gives the command and algorithm, VMakeDigest the object that is fed through
 * Update and ended by one FinishBytes, and VDigestInReply knows the server's value by the length
 * from VDigestHexLength. VChooseDigest compares the spellings of VHashName and VDigestVerb with
 * upper-cased feature words, so both tables must stay in upper case.
 */
#include "VDigest.h"

#include <algorithm>
#include <array>

namespace Marigold {

namespace {

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 text pass through
// unharmed.
std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The test for empty is needed because all_of is true for an empty range.
bool IsHex(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Splits at spaces alone; a run of spaces yields no empty word, and a line of spaces yields no
// words.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(' ', at);
        if (start == std::string::npos) break;
        const std::size_t end = line.find(' ', start);
        words.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        at = end == std::string::npos ? line.size() : end;
    }
    return words;
}

// The CRC-32 that XCRC answers (the one of zip and Ethernet, reflected, 0xEDB88320). Made
// here: neither nettle nor the Windows hash providers offer it, and it serves only as the
// last fallback of a server that knows no better digest, so a table at a byte a step will do.
class VCrc32 final : public VDigest {
public:
    void Update(const void* data, std::size_t size) override {
        // Built on the first call and then shared by all objects; the language makes this
        // initialization thread-safe.
        static const std::array<std::uint32_t, 256> table = [] {
            std::array<std::uint32_t, 256> entries{};
            for (std::uint32_t i = 0; i < 256; ++i) {
                std::uint32_t value = i;
                // Shifts out one bit a step and folds the polynomial in when that bit was 1. Entry
                // 128 shifts down to 1 in seven steps, and the eighth leaves 0xEDB88320.
                for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ ((value & 1) ? 0xEDB88320u : 0u);
                entries[i] = value;
            }
            return entries;
        }();
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        // The register carries over between calls, so the result does not depend on how the data
        // is cut into pieces.
        for (std::size_t i = 0; i < size; ++i) crc_ = table[(crc_ ^ bytes[i]) & 0xFF] ^ (crc_ >> 8);
    }
    std::vector<std::uint8_t> FinishBytes() override {
        // The closing inversion belongs to the all-ones start: with no data the value is 0. The
        // highest byte goes first, so that VHex writes the digits in the order servers use.
        const std::uint32_t value = ~crc_;
        return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    }

private:
    std::uint32_t crc_ = 0xFFFFFFFFu;
};

}  // namespace

const char* VDigestName(VDigestAlgorithm algorithm) {
    switch (algorithm) {
    case VDigestAlgorithm::Sha256:
        return "sha-256";
    case VDigestAlgorithm::Sha512:
        return "sha-512";
    case VDigestAlgorithm::Sha1:
        return "sha-1";
    case VDigestAlgorithm::Md5:
        return "md5";
    case VDigestAlgorithm::Crc32:
        return "crc32";
    case VDigestAlgorithm::None:
        break;
    }
    return "none";
}

const char* VHashName(VDigestAlgorithm algorithm) {
    switch (algorithm) {
    case VDigestAlgorithm::Sha256:
        return "SHA-256";
    case VDigestAlgorithm::Sha512:
        return "SHA-512";
    case VDigestAlgorithm::Sha1:
        return "SHA-1";
    case VDigestAlgorithm::Md5:
        return "MD5";
    case VDigestAlgorithm::Crc32:
        return "CRC32";
    case VDigestAlgorithm::None:
        break;
    }
    return "";
}

const char* VDigestVerb(VDigestCommand command) {
    switch (command) {
    case VDigestCommand::Hash:
        return "HASH";
    case VDigestCommand::XSha256:
        return "XSHA256";
    case VDigestCommand::XSha512:
        return "XSHA512";
    case VDigestCommand::XSha1:
        return "XSHA1";
    case VDigestCommand::XMd5:
        return "XMD5";
    case VDigestCommand::XCrc:
        return "XCRC";
    case VDigestCommand::None:
        break;
    }
    return "";
}

// Two digits for each byte of the digest. The 0 for None matches no word, so VDigestInReply then
// finds nothing.
std::size_t VDigestHexLength(VDigestAlgorithm algorithm) {
    switch (algorithm) {
    case VDigestAlgorithm::Sha256:
        return 64;
    case VDigestAlgorithm::Sha512:
        return 128;
    case VDigestAlgorithm::Sha1:
        return 40;
    case VDigestAlgorithm::Md5:
        return 32;
    case VDigestAlgorithm::Crc32:
        return 8;
    case VDigestAlgorithm::None:
        break;
    }
    return 0;
}

VDigestChoice VChooseDigest(const std::vector<std::string>& features) {
    std::vector<std::string> hashAlgorithms;  // what the HASH line lists, in upper case
    std::vector<std::string> verbs;
    for (const std::string& feature : features) {
        const std::vector<std::string> words = Words(Upper(feature));
        if (words.empty()) continue;
        verbs.push_back(words[0]);
        if (words[0] == "HASH" && words.size() > 1) {
            std::string list = words[1];
            std::size_t at = 0;
            // "SHA-256*;SHA-1;" gives SHA-256 and SHA-1. The <= lets a last round see the empty
            // name after a closing semicolon, which is dropped.
            while (at <= list.size()) {
                const std::size_t end = list.find(';', at);
                std::string name = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
                if (!name.empty() && name.back() == '*') name.pop_back();  // the server's current choice
                if (!name.empty()) hashAlgorithms.push_back(name);
                if (end == std::string::npos) break;
                at = end + 1;
            }
        }
    }
    auto offers = [](const std::vector<std::string>& list, const char* name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    struct Candidate {
        VDigestAlgorithm algorithm;
        VDigestCommand own;
    };
    // The order is the preference, and the first match wins.
    constexpr Candidate kStrongestFirst[] = {
        {VDigestAlgorithm::Sha256, VDigestCommand::XSha256}, {VDigestAlgorithm::Sha512, VDigestCommand::XSha512},
        {VDigestAlgorithm::Sha1, VDigestCommand::XSha1},     {VDigestAlgorithm::Md5, VDigestCommand::XMd5},
        {VDigestAlgorithm::Crc32, VDigestCommand::XCrc},
    };
    // Strength goes before the way of asking: with "HASH SHA-1;MD5" and "XSHA256" the choice is
    // XSHA256, since SHA-256 is tried both ways before SHA-1 is looked at.
    for (const Candidate& candidate : kStrongestFirst) {
        if (candidate.algorithm != VDigestAlgorithm::Crc32 && offers(verbs, "HASH") &&
            offers(hashAlgorithms, VHashName(candidate.algorithm)))
            return {VDigestCommand::Hash, candidate.algorithm};
        if (offers(verbs, VDigestVerb(candidate.own))) return {candidate.own, candidate.algorithm};
    }
    return {};
}

std::string VDigestInReply(const std::vector<std::string>& lines, VDigestAlgorithm algorithm) {
    const std::size_t length = VDigestHexLength(algorithm);
    // Read from the end, so that the last closing line counts. A line such as "250-..." is passed
    // over, because the code must be followed by a space.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (line->size() < 4 || (line->compare(0, 4, "213 ") != 0 && line->compare(0, 4, "250 ") != 0)) continue;
        for (std::string word : Words(line->substr(4))) {
            if (algorithm == VDigestAlgorithm::Crc32) {
                // Some servers leave out leading zeros or write 0x before the digits.
                if (word.size() > 2 && (word.compare(0, 2, "0x") == 0 || word.compare(0, 2, "0X") == 0))
                    word = word.substr(2);
                // The length is tested before the subtraction is made, so it cannot wrap. "0x1F2"
                // loses its prefix and becomes "000001f2".
                if (IsHex(word) && word.size() <= length) return Lower(std::string(length - word.size(), '0') + word);
            } else if (word.size() == length && IsHex(word)) {
                return Lower(word);
            }
        }
        // Earlier lines are not searched, as a digest there could belong to another reply.
        return std::string();  // the last reply holds no digest
    }
    return std::string();
}

std::unique_ptr<VDigest> VMakeDigest(VDigestAlgorithm algorithm) {
    if (algorithm == VDigestAlgorithm::Crc32) return std::make_unique<VCrc32>();
    if (algorithm == VDigestAlgorithm::None) return nullptr;
    return VMakePlatformDigest(algorithm);
}

// Nothing marks where one piece ends: "ab", "c" and "a", "bc" give the same digest. On false the
// caller's array is left untouched.
bool VSha256(std::initializer_list<std::string_view> pieces, std::uint8_t (&digest)[kSha256Size]) {
    const std::unique_ptr<VDigest> hash = VMakeDigest(VDigestAlgorithm::Sha256);
    if (!hash) return false;
    for (const std::string_view piece : pieces) hash->Update(piece.data(), piece.size());
    const std::vector<std::uint8_t> bytes = hash->FinishBytes();
    // A provider that failed returns no bytes; this stops it, and keeps the copy within the fixed
    // array.
    if (bytes.size() != kSha256Size) return false;
    std::copy(bytes.begin(), bytes.end(), digest);
    return true;
}

// The high half of a byte comes first, so 0x0A gives "0a". Size 0 gives an empty text without
// reading the pointer, which is how Finish passes on a failed digest.
std::string VHex(const std::uint8_t* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0xF]);
    }
    return text;
}

}  // namespace Marigold
