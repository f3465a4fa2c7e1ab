// POSIX only.
// The preset's cryptography with nettle.
#include "../PresetCrypto.h"

#include <nettle/gcm.h>
#include <nettle/hkdf.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <sys/random.h>

#include <cerrno>

namespace Marigold::Cli::PresetCrypto {

// Derives keys with HKDF over HMAC-SHA-256, encrypts and authenticates with AES-256-GCM, and fills
// buffers from the kernel's random source. Seal and Open both begin with Start, so the size checks
// and the order of key, nonce and associated data are the same on both sides. A sealed message is
// the ciphertext followed by kTagSize bytes of tag, and plaintext reaches the caller only once
// that tag has matched.
bool Hkdf(VBytes secret, VBytes salt, std::string_view info, std::span<std::uint8_t> out) {
    // HKDF numbers its blocks with a single byte from 1, so 255 blocks of 32 bytes, 8160 bytes, is
    // the most it can give.
    if (out.size() > 255 * SHA256_DIGEST_SIZE) return false;
    hmac_sha256_ctx context;
    std::uint8_t pseudorandom[SHA256_DIGEST_SIZE];
    hmac_sha256_set_key(&context, salt.size(), salt.data());
    hkdf_extract(&context, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
                 reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest), SHA256_DIGEST_SIZE, secret.size(),
                 secret.data(), pseudorandom);
    // The context is keyed anew: the extract step ran under the salt, the expand step runs under
    // the 32 bytes it produced.
    hmac_sha256_set_key(&context, sizeof pseudorandom, pseudorandom);
    hkdf_expand(&context, reinterpret_cast<nettle_hash_update_func*>(hmac_sha256_update),
                reinterpret_cast<nettle_hash_digest_func*>(hmac_sha256_digest), SHA256_DIGEST_SIZE, info.size(),
                reinterpret_cast<const std::uint8_t*>(info.data()), out.size(), out.data());
    return true;
}

namespace {

bool Start(gcm_aes256_ctx& context, VBytes key, VBytes nonce, VBytes aad) {
    if (key.size() != kKeySize || nonce.size() != kNonceSize) return false;
    gcm_aes256_set_key(&context, key.data());
    gcm_aes256_set_iv(&context, nonce.size(), nonce.data());
    // GCM takes the associated data before any text, so this must precede the encrypt or decrypt
    // call.
    gcm_aes256_update(&context, aad.size(), aad.data());
    return true;
}

}  // namespace

bool Seal(VBytes key, VBytes nonce, VBytes aad, VBytes plain, std::vector<std::uint8_t>& sealed) {
    gcm_aes256_ctx context;
    if (!Start(context, key, nonce, aad)) return false;
    sealed.assign(plain.size() + kTagSize, 0);
    gcm_aes256_encrypt(&context, plain.size(), sealed.data(), plain.data());
    gcm_aes256_digest(&context, kTagSize, sealed.data() + plain.size());
    return true;
}

bool Open(VBytes key, VBytes nonce, VBytes aad, VBytes sealed, std::vector<std::uint8_t>& plain) {
    plain.clear();
    gcm_aes256_ctx context;
    // The size is tested first, so the subtraction below cannot wrap around.
    if (sealed.size() < kTagSize || !Start(context, key, nonce, aad)) return false;
    const std::size_t length = sealed.size() - kTagSize;
    std::vector<std::uint8_t> text(length);
    gcm_aes256_decrypt(&context, length, text.data(), sealed.data());
    std::uint8_t tag[kTagSize];
    gcm_aes256_digest(&context, kTagSize, tag);
    // Compared in constant time: how far a forged tag matches is no one's business.
    if (!memeql_sec(tag, sealed.data() + length, kTagSize)) return false;
    plain = std::move(text);
    return true;
}

bool Random(std::span<std::uint8_t> out) {
    std::size_t at = 0;
    // getrandom may give fewer bytes than asked: if 300 are wanted and 256 come, the next turn
    // asks for the other 44.
    while (at < out.size()) {
        const ssize_t got = getrandom(out.data() + at, out.size() - at, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace Marigold::Cli::PresetCrypto
