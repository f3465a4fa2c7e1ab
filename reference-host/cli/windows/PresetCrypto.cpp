// Windows only.
// The preset's cryptography with CNG (bcrypt). CNG's own HKDF is missing from older
// systems, so HKDF is written here on CNG's HMAC-SHA-256, step by step as RFC 5869 gives it.
#include "../PresetCrypto.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>

namespace Marigold::Cli::PresetCrypto {

namespace {

constexpr std::size_t kDigestSize = 32;

// An algorithm provider, closed when its holder goes.
class VAlgorithm {
public:
    VAlgorithm(const wchar_t* name, ULONG flags) {
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle_, name, nullptr, flags))) handle_ = nullptr;
    }
    ~VAlgorithm() {
        if (handle_ != nullptr) BCryptCloseAlgorithmProvider(handle_, 0);
    }
    VAlgorithm(const VAlgorithm&) = delete;
    VAlgorithm& operator=(const VAlgorithm&) = delete;
    BCRYPT_ALG_HANDLE Get() const { return handle_; }

private:
    BCRYPT_ALG_HANDLE handle_ = nullptr;
};

PUCHAR Bytes(const std::uint8_t* data) { return const_cast<PUCHAR>(data); }

// HMAC-SHA-256 of the pieces under key.
bool Hmac(const VAlgorithm& hmac, VBytes key, std::initializer_list<VBytes> pieces, std::uint8_t (&out)[kDigestSize]) {
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!BCRYPT_SUCCESS(
            BCryptCreateHash(hmac.Get(), &hash, nullptr, 0, Bytes(key.data()), static_cast<ULONG>(key.size()), 0)))
        return false;
    bool done = true;
    for (const VBytes piece : pieces)
        done = done && BCRYPT_SUCCESS(BCryptHashData(hash, Bytes(piece.data()), static_cast<ULONG>(piece.size()), 0));
    done = done && BCRYPT_SUCCESS(BCryptFinishHash(hash, out, kDigestSize, 0));
    BCryptDestroyHash(hash);
    return done;
}

// AES-256 in GCM mode under key: the provider and the key, given back when their holder goes.
class VGcmKey {
public:
    explicit VGcmKey(VBytes key) : aes_(BCRYPT_AES_ALGORITHM, 0) {
        if (aes_.Get() == nullptr || key.size() != kKeySize) return;
        if (!BCRYPT_SUCCESS(BCryptSetProperty(aes_.Get(), BCRYPT_CHAINING_MODE,
                                              reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                                              sizeof BCRYPT_CHAIN_MODE_GCM, 0)))
            return;
        if (!BCRYPT_SUCCESS(BCryptGenerateSymmetricKey(aes_.Get(), &key_, nullptr, 0, Bytes(key.data()),
                                                       static_cast<ULONG>(key.size()), 0)))
            key_ = nullptr;
    }
    ~VGcmKey() {
        if (key_ != nullptr) BCryptDestroyKey(key_);
    }
    VGcmKey(const VGcmKey&) = delete;
    VGcmKey& operator=(const VGcmKey&) = delete;
    BCRYPT_KEY_HANDLE Get() const { return key_; }

private:
    VAlgorithm aes_;
    BCRYPT_KEY_HANDLE key_ = nullptr;
};

BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO ModeInfo(VBytes nonce, VBytes aad, std::uint8_t* tag) {
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = Bytes(nonce.data());
    info.cbNonce = static_cast<ULONG>(nonce.size());
    info.pbAuthData = aad.empty() ? nullptr : Bytes(aad.data());
    info.cbAuthData = static_cast<ULONG>(aad.size());
    info.pbTag = tag;
    info.cbTag = static_cast<ULONG>(kTagSize);
    return info;
}

}  // namespace

bool Hkdf(VBytes secret, VBytes salt, std::string_view info, std::span<std::uint8_t> out) {
    if (out.size() > 255 * kDigestSize) return false;
    const VAlgorithm hmac(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    if (hmac.Get() == nullptr) return false;
    // Extract: PRK = HMAC(salt, secret); a salt of no bytes is a key of 32 zero bytes.
    const std::uint8_t zeros[kDigestSize] = {};
    std::uint8_t pseudorandom[kDigestSize];
    if (!Hmac(hmac, salt.empty() ? VBytes(zeros) : salt, {secret}, pseudorandom)) return false;
    // Expand: T(i) = HMAC(PRK, T(i - 1) | info | i), the output the first bytes of T(1) T(2) ...
    const VBytes information(reinterpret_cast<const std::uint8_t*>(info.data()), info.size());
    std::uint8_t block[kDigestSize];
    std::size_t at = 0;
    for (std::uint8_t counter = 1; at < out.size(); ++counter) {
        const VBytes previous = counter == 1 ? VBytes() : VBytes(block);
        const std::uint8_t count[1] = {counter};
        if (!Hmac(hmac, pseudorandom, {previous, information, VBytes(count)}, block)) return false;
        const std::size_t take = std::min(kDigestSize, out.size() - at);
        std::copy(block, block + take, out.data() + at);
        at += take;
    }
    SecureZeroMemory(pseudorandom, sizeof pseudorandom);
    SecureZeroMemory(block, sizeof block);
    return true;
}

bool Seal(VBytes key, VBytes nonce, VBytes aad, VBytes plain, std::vector<std::uint8_t>& sealed) {
    const VGcmKey gcm(key);
    if (gcm.Get() == nullptr || nonce.size() != kNonceSize) return false;
    sealed.assign(plain.size() + kTagSize, 0);
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = ModeInfo(nonce, aad, sealed.data() + plain.size());
    ULONG written = 0;
    // CNG wants somewhere to read from even when there is nothing to encipher.
    std::uint8_t none = 0;
    return BCRYPT_SUCCESS(BCryptEncrypt(
               gcm.Get(), plain.empty() ? &none : Bytes(plain.data()), static_cast<ULONG>(plain.size()), &info, nullptr,
               0, plain.empty() ? &none : sealed.data(), static_cast<ULONG>(plain.size()), &written, 0)) &&
           written == plain.size();
}

bool Open(VBytes key, VBytes nonce, VBytes aad, VBytes sealed, std::vector<std::uint8_t>& plain) {
    plain.clear();
    if (sealed.size() < kTagSize || nonce.size() != kNonceSize) return false;
    const VGcmKey gcm(key);
    if (gcm.Get() == nullptr) return false;
    const std::size_t length = sealed.size() - kTagSize;
    std::uint8_t tag[kTagSize];
    std::copy(sealed.data() + length, sealed.data() + sealed.size(), tag);
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = ModeInfo(nonce, aad, tag);
    std::vector<std::uint8_t> text(length);
    std::uint8_t none = 0;
    ULONG written = 0;
    // A tag that does not match is STATUS_AUTH_TAG_MISMATCH; CNG compares it, not we.
    if (!BCRYPT_SUCCESS(BCryptDecrypt(gcm.Get(), length == 0 ? &none : Bytes(sealed.data()), static_cast<ULONG>(length),
                                      &info, nullptr, 0, length == 0 ? &none : text.data(), static_cast<ULONG>(length),
                                      &written, 0)) ||
        written != length)
        return false;
    plain = std::move(text);
    return true;
}

bool Random(std::span<std::uint8_t> out) {
    return BCRYPT_SUCCESS(
        BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}  // namespace Marigold::Cli::PresetCrypto
