// The digests a file is checked by after its store, computed here while the file is read
// for sending and asked of the server after it (HASH, XSHA256 ...), and the SHA-256 of a
// few pieces of data (the preset secret's). Generic code only: the hashes are the
// platform's (platform/posix: nettle, which uses the processor's SHA instructions where it
// has them; platform/windows: CNG), the CRC-32 of XCRC is this file's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Marigold {

enum class VDigestAlgorithm : std::uint8_t { None, Sha256, Sha512, Sha1, Md5, Crc32 };

// How the server is asked for a file's digest: HASH after OPTS HASH chose the algorithm,
// or one of the older commands of one algorithm each.
enum class VDigestCommand : std::uint8_t { None, Hash, XSha256, XSha512, XSha1, XMd5, XCrc };

struct VDigestChoice {
    VDigestCommand command = VDigestCommand::None;
    VDigestAlgorithm algorithm = VDigestAlgorithm::None;
    explicit operator bool() const { return command != VDigestCommand::None; }
};

// "sha-256", "sha-512", "sha-1", "md5", "crc32": how events and the host name the check.
const char* VDigestName(VDigestAlgorithm algorithm);
// The name OPTS HASH and a HASH reply use: "SHA-256", "SHA-512", "SHA-1", "MD5".
const char* VHashName(VDigestAlgorithm algorithm);
// The command's verb: "HASH", "XSHA256", ...
const char* VDigestVerb(VDigestCommand command);
// The number of hexadecimal digits of a digest.
std::size_t VDigestHexLength(VDigestAlgorithm algorithm);

// The strongest digest a server's feature list (FEAT's lines, without their leading
// space) offers: SHA-256, then SHA-512, SHA-1, MD5 and the CRC-32 of XCRC, each by HASH
// where the HASH line lists it, else by its own command. None when it offers none.
VDigestChoice VChooseDigest(const std::vector<std::string>& features);

// The digest in the reply lines of a digest command, in lowercase hex; empty when the
// reply holds none of the algorithm's length. HASH answers "213 SHA-256 0-999 <hex> path",
// the older commands "250 <hex>" (or 213, some with the path before or after).
std::string VDigestInReply(const std::vector<std::string>& lines, VDigestAlgorithm algorithm);

// Lowercase hex of bytes.
std::string VHex(const std::uint8_t* bytes, std::size_t size);

// A digest being computed over bytes as they come.
class VDigest {
public:
    virtual ~VDigest() = default;
    virtual void Update(const void* data, std::size_t size) = 0;
    // The digest of everything given; the object is done with then. Empty when the
    // platform's provider failed on the way.
    virtual std::vector<std::uint8_t> FinishBytes() = 0;
    // The same in lowercase hex, as servers answer it.
    std::string Finish() {
        const std::vector<std::uint8_t> bytes = FinishBytes();
        return VHex(bytes.data(), bytes.size());
    }
};

inline constexpr std::size_t kSha256Size = 32;

// The SHA-256 digest of the pieces joined; false when the platform's provider failed.
bool VSha256(std::initializer_list<std::string_view> pieces, std::uint8_t (&digest)[kSha256Size]);

// The platform's digest of the algorithm (a CRC-32 is made here); null for None or when the
// platform cannot make it.
std::unique_ptr<VDigest> VMakeDigest(VDigestAlgorithm algorithm);
// The platform's hashes; VMakeDigest adds the CRC-32.
std::unique_ptr<VDigest> VMakePlatformDigest(VDigestAlgorithm algorithm);

}  // namespace Marigold
