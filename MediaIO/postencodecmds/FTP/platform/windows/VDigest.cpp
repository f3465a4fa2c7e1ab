// Windows only.
// SHA-256 with CNG (bcrypt).
#include "../VDigest.h"

#include <windows.h>

#include <bcrypt.h>

namespace Marigold {

bool VSha256(std::initializer_list<std::string_view> pieces, std::uint8_t (&digest)[kSha256Size]) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool done = BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
    for (const std::string_view piece : pieces) {
        if (!done) break;
        done = BCRYPT_SUCCESS(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data())),
                                             static_cast<ULONG>(piece.size()), 0));
    }
    done = done && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, kSha256Size, 0));
    if (hash != nullptr) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return done;
}

}  // namespace Marigold
