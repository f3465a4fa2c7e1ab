// Windows only. The crypto provider is CryptoAPI itself: each entry of the
// table is the call of the same name, so the cipher's diagnostic lines report what the
// system's provider answered.
#include <windows.h>
#include <wincrypt.h>

#include "../VCryptoProvider.h"

namespace Marigold {

namespace {

// Handles pass between the table's types and CryptoAPI's by plain conversion, so a difference in
// size would cut them short.
static_assert(sizeof(HCRYPTPROV) == sizeof(VCryptProvider) && sizeof(HCRYPTHASH) == sizeof(VCryptHash) &&
              sizeof(HCRYPTKEY) == sizeof(VCryptKey));
static_assert(static_cast<std::uint32_t>(ERROR_MORE_DATA) == kVCryptErrorMoreData);
// The portable constants go to CryptoAPI unchanged, so they must equal the system's values.
// NTE_BAD_KEYSET is a signed value and needs the cast to compare with an unsigned one.
static_assert(CALG_MD5 == kVCryptAlgorithmMD5 && CALG_RC4 == kVCryptAlgorithmRC4 &&
              PROV_RSA_FULL == kVCryptProviderRsaFull && CRYPT_NEWKEYSET == kVCryptNewKeySet &&
              static_cast<std::uint32_t>(NTE_BAD_KEYSET) == kVCryptErrorBadKeySet);

bool AcquireContext(VCryptProvider* provider, const char* container, const char* name, std::uint32_t type,
                    std::uint32_t flags) {
    // The handle arrives in a local of the system's own type, and the caller's variable is written
    // only on success; CreateHash and DeriveKey do the same.
    HCRYPTPROV handle = 0;
    if (!CryptAcquireContextA(&handle, container, name, type, flags)) return false;
    *provider = handle;
    return true;
}

bool CreateHash(VCryptProvider provider, std::uint32_t algorithm, VCryptKey key, std::uint32_t flags,
                VCryptHash* hash) {
    HCRYPTHASH handle = 0;
    if (!CryptCreateHash(provider, algorithm, key, flags, &handle)) return false;
    *hash = handle;
    return true;
}

bool HashData(VCryptHash hash, const std::uint8_t* data, std::uint32_t length, std::uint32_t flags) {
    return CryptHashData(hash, data, length, flags) != FALSE;
}

bool DeriveKey(VCryptProvider provider, std::uint32_t algorithm, VCryptHash hash, std::uint32_t flags, VCryptKey* key) {
    HCRYPTKEY handle = 0;
    if (!CryptDeriveKey(provider, algorithm, hash, flags, &handle)) return false;
    *key = handle;
    return true;
}

// length goes in as the number of plaintext bytes and comes back as the number of ciphertext
// bytes; bufferLength is the full room at data.
bool Encrypt(VCryptKey key, VCryptHash hash, bool final, std::uint32_t flags, std::uint8_t* data, std::uint32_t* length,
             std::uint32_t bufferLength) {
    // DWORD is unsigned long, a different type from std::uint32_t, so the caller's pointer cannot
    // be passed on. The count is copied back on failure too, because with ERROR_MORE_DATA it holds
    // the size needed.
    DWORD count = *length;
    const BOOL done = CryptEncrypt(key, hash, final ? TRUE : FALSE, flags, data, &count, bufferLength);
    *length = count;
    return done != FALSE;
}

// Works in place: the plaintext replaces the ciphertext in data, and length shrinks to match when
// padding is removed.
bool Decrypt(VCryptKey key, VCryptHash hash, bool final, std::uint32_t flags, std::uint8_t* data,
             std::uint32_t* length) {
    DWORD count = *length;
    const BOOL done = CryptDecrypt(key, hash, final ? TRUE : FALSE, flags, data, &count);
    *length = count;
    return done != FALSE;
}

bool DestroyHash(VCryptHash hash) { return CryptDestroyHash(hash) != FALSE; }
bool DestroyKey(VCryptKey key) { return CryptDestroyKey(key) != FALSE; }
bool ReleaseContext(VCryptProvider provider, std::uint32_t flags) {
    return CryptReleaseContext(provider, flags) != FALSE;
}
// The value is per thread and later system calls may overwrite it, so it has to be read directly
// after the call that failed.
std::uint32_t LastError() { return GetLastError(); }
// length holds the room at value on entry and the hash's size on return. Reading the value
// finishes the hash, after which HashData on it fails.
bool GetHashValue(VCryptHash hash, std::uint8_t* value, std::uint32_t* length) {
    DWORD size = *length;
    const BOOL done = CryptGetHashParam(hash, HP_HASHVAL, value, &size, 0);
    *length = size;
    return done != FALSE;
}

// The entries are matched to the table's fields by position, so their order must follow the
// declaration of VCryptoProvider.
constexpr VCryptoProvider kCryptoApiProvider = {
    AcquireContext, CreateHash, HashData,       DeriveKey, Encrypt,      Decrypt,
    DestroyHash,    DestroyKey, ReleaseContext, LastError, GetHashValue,
};

}  // namespace

const VCryptoProvider& PlatformCryptoProvider() { return kCryptoApiProvider; }

}  // namespace Marigold
