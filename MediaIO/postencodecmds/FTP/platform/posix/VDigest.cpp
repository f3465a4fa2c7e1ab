// POSIX only. The hashes of ../VDigest.h from nettle, which picks the processor's SHA
// instructions for SHA-256 where it has them, so that hashing a file while it is sent
// keeps up with the connection.
#include "../VDigest.h"

#include <nettle/md5.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

namespace Marigold {

namespace {

template <class Context, std::size_t kSize, void (*kInit)(Context*),
          void (*kUpdate)(Context*, std::size_t, const std::uint8_t*),
          void (*kDigest)(Context*, std::size_t, std::uint8_t*)>
class VNettleDigest final : public VDigest {
public:
    VNettleDigest() { kInit(&context_); }
    void Update(const void* data, std::size_t size) override {
        kUpdate(&context_, size, static_cast<const std::uint8_t*>(data));
    }
    std::vector<std::uint8_t> FinishBytes() override {
        std::vector<std::uint8_t> digest(kSize);
        kDigest(&context_, kSize, digest.data());
        return digest;
    }

private:
    Context context_;
};

using VNettleSha256 = VNettleDigest<sha256_ctx, SHA256_DIGEST_SIZE, sha256_init, sha256_update, sha256_digest>;
using VNettleSha512 = VNettleDigest<sha512_ctx, SHA512_DIGEST_SIZE, sha512_init, sha512_update, sha512_digest>;
using VNettleSha1 = VNettleDigest<sha1_ctx, SHA1_DIGEST_SIZE, sha1_init, sha1_update, sha1_digest>;
using VNettleMd5 = VNettleDigest<md5_ctx, MD5_DIGEST_SIZE, md5_init, md5_update, md5_digest>;

}  // namespace

std::unique_ptr<VDigest> VMakePlatformDigest(VDigestAlgorithm algorithm) {
    switch (algorithm) {
    case VDigestAlgorithm::Sha256:
        return std::make_unique<VNettleSha256>();
    case VDigestAlgorithm::Sha512:
        return std::make_unique<VNettleSha512>();
    case VDigestAlgorithm::Sha1:
        return std::make_unique<VNettleSha1>();
    case VDigestAlgorithm::Md5:
        return std::make_unique<VNettleMd5>();
    default:
        return nullptr;
    }
}

}  // namespace Marigold
