// POSIX only.
// SHA-256 with nettle.
#include "../VDigest.h"

#include <nettle/sha2.h>

namespace Marigold {

bool VSha256(std::initializer_list<std::string_view> pieces, std::uint8_t (&digest)[kSha256Size]) {
    static_assert(SHA256_DIGEST_SIZE == kSha256Size);
    sha256_ctx context;
    sha256_init(&context);
    for (const std::string_view piece : pieces)
        sha256_update(&context, piece.size(), reinterpret_cast<const std::uint8_t*>(piece.data()));
    sha256_digest(&context, kSha256Size, digest);
    return true;
}

}  // namespace Marigold
