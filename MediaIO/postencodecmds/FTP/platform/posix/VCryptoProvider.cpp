// POSIX only.
// The crypto provider on POSIX: MD5 and RC4 from nettle, behind the same calls and codes
// as the CryptoAPI provider of platform/windows (VCryptoProvider.h). There are no key containers here, so a
// context is only a token that hash objects and keys are made from; acquiring one never
// needs the new-key-set path, but accepts it.
#include <nettle/arcfour.h>
#include <nettle/md5.h>

#include <cstring>
#include <new>

#include "../VCryptoProvider.h"

namespace Marigold {

namespace {

thread_local std::uint32_t tLastError = 0;

bool Fail(std::uint32_t code) {
    tLastError = code;
    return false;
}

// Each object starts with a tag, so that a handle of one kind given where another is
// expected is refused instead of being misread.
enum class Kind : std::uint32_t { Context = 0x43545854, Hash = 0x48415348, Key = 0x4B455920 };

struct Context {
    Kind kind = Kind::Context;
};

struct Hash {
    Kind kind = Kind::Hash;
    md5_ctx state;
    // Once a key has been derived, the value is fixed and no more data can be added.
    bool finished = false;
    std::uint8_t value[MD5_DIGEST_SIZE];
};

struct Key {
    Kind kind = Kind::Key;
    std::uint8_t bytes[ARCFOUR128_KEY_SIZE];
    arcfour_ctx stream;
};

template <class T>
T* Object(std::uintptr_t handle, Kind kind) {
    auto* object = reinterpret_cast<T*>(handle);
    return object != nullptr && object->kind == kind ? object : nullptr;
}

template <class T>
std::uintptr_t HandleOf(T* object) {
    return reinterpret_cast<std::uintptr_t>(object);
}

// Ends the object of a handle of the kind; false, with the error, for any other handle.
template <class T>
bool Destroy(std::uintptr_t handle, Kind kind, std::uint32_t error) {
    T* object = Object<T>(handle, kind);
    if (object == nullptr) return Fail(error);
    object->kind = Kind{};
    delete object;
    return true;
}

bool AcquireContext(VCryptProvider* provider, const char* container, const char* name, std::uint32_t type,
                    std::uint32_t flags) {
    if (provider == nullptr || container != nullptr) return Fail(kVCryptErrorInvalidParameter);
    if (name != nullptr && std::strcmp(name, kVCryptEnhancedProviderName) != 0)
        return Fail(kVCryptErrorBadProviderName);
    if (type != kVCryptProviderRsaFull) return Fail(kVCryptErrorBadProviderType);
    if ((flags & ~kVCryptNewKeySet) != 0) return Fail(kVCryptErrorBadFlags);
    auto* context = new (std::nothrow) Context;
    if (context == nullptr) return Fail(kVCryptErrorNoMemory);
    *provider = HandleOf(context);
    return true;
}

bool CreateHash(VCryptProvider provider, std::uint32_t algorithm, VCryptKey key, std::uint32_t flags,
                VCryptHash* hash) {
    if (Object<Context>(provider, Kind::Context) == nullptr) return Fail(kVCryptErrorInvalidHandle);
    if (hash == nullptr) return Fail(kVCryptErrorInvalidParameter);
    if (algorithm != kVCryptAlgorithmMD5) return Fail(kVCryptErrorBadAlgorithm);
    // MD5 takes no key.
    if (key != 0) return Fail(kVCryptErrorBadKey);
    if (flags != 0) return Fail(kVCryptErrorBadFlags);
    auto* object = new (std::nothrow) Hash;
    if (object == nullptr) return Fail(kVCryptErrorNoMemory);
    md5_init(&object->state);
    *hash = HandleOf(object);
    return true;
}

bool HashData(VCryptHash hash, const std::uint8_t* data, std::uint32_t length, std::uint32_t flags) {
    Hash* object = Object<Hash>(hash, Kind::Hash);
    if (object == nullptr) return Fail(kVCryptErrorBadHash);
    if (data == nullptr && length != 0) return Fail(kVCryptErrorInvalidParameter);
    if (flags != 0) return Fail(kVCryptErrorBadFlags);
    if (object->finished) return Fail(kVCryptErrorBadHashState);
    md5_update(&object->state, length, data);
    return true;
}

bool DeriveKey(VCryptProvider provider, std::uint32_t algorithm, VCryptHash hash, std::uint32_t flags, VCryptKey* key) {
    if (Object<Context>(provider, Kind::Context) == nullptr) return Fail(kVCryptErrorInvalidHandle);
    Hash* source = Object<Hash>(hash, Kind::Hash);
    if (source == nullptr) return Fail(kVCryptErrorBadHash);
    if (key == nullptr) return Fail(kVCryptErrorInvalidParameter);
    if (algorithm != kVCryptAlgorithmRC4) return Fail(kVCryptErrorBadAlgorithm);
    // Only 128-bit keys are offered: the default length (0) and an explicit 128 are the
    // same key. Shorter RC4 keys would need the salt rules of export-grade keys.
    const std::uint32_t bits = flags >> 16;
    if ((bits != 0 && bits != 128) || (flags & 0xFFFF) != 0) return Fail(kVCryptErrorBadFlags);
    auto* object = new (std::nothrow) Key;
    if (object == nullptr) return Fail(kVCryptErrorNoMemory);
    if (!source->finished) {
        md5_digest(&source->state, MD5_DIGEST_SIZE, source->value);
        source->finished = true;
    }
    static_assert(sizeof(object->bytes) <= sizeof(source->value), "the key is the first bytes of the hash value");
    std::memcpy(object->bytes, source->value, sizeof(object->bytes));
    arcfour_set_key(&object->stream, sizeof(object->bytes), object->bytes);
    *key = HandleOf(object);
    return true;
}

bool Crypt(VCryptKey key, VCryptHash hash, bool final, std::uint32_t flags, std::uint8_t* data, std::uint32_t* length) {
    Key* object = Object<Key>(key, Kind::Key);
    if (object == nullptr) return Fail(kVCryptErrorBadKey);
    // Hashing while enciphering is not offered.
    if (hash != 0) return Fail(kVCryptErrorBadHash);
    if (flags != 0) return Fail(kVCryptErrorBadFlags);
    if (length == nullptr || (data == nullptr && *length != 0)) return Fail(kVCryptErrorInvalidParameter);
    // RC4 is its own inverse and keeps the length.
    arcfour_crypt(&object->stream, *length, data, data);
    if (final) arcfour_set_key(&object->stream, sizeof(object->bytes), object->bytes);
    return true;
}

bool Encrypt(VCryptKey key, VCryptHash hash, bool final, std::uint32_t flags, std::uint8_t* data, std::uint32_t* length,
             std::uint32_t bufferLength) {
    if (length != nullptr && bufferLength < *length) return Fail(kVCryptErrorMoreData);
    return Crypt(key, hash, final, flags, data, length);
}

bool Decrypt(VCryptKey key, VCryptHash hash, bool final, std::uint32_t flags, std::uint8_t* data,
             std::uint32_t* length) {
    return Crypt(key, hash, final, flags, data, length);
}

bool DestroyHash(VCryptHash hash) { return Destroy<Hash>(hash, Kind::Hash, kVCryptErrorBadHash); }

bool DestroyKey(VCryptKey key) { return Destroy<Key>(key, Kind::Key, kVCryptErrorBadKey); }

bool ReleaseContext(VCryptProvider provider, std::uint32_t flags) {
    if (Object<Context>(provider, Kind::Context) == nullptr) return Fail(kVCryptErrorInvalidHandle);
    if (flags != 0) return Fail(kVCryptErrorBadFlags);
    return Destroy<Context>(provider, Kind::Context, kVCryptErrorInvalidHandle);
}

std::uint32_t LastError() { return tLastError; }

bool GetHashValue(VCryptHash hash, std::uint8_t* value, std::uint32_t* length) {
    Hash* object = Object<Hash>(hash, Kind::Hash);
    if (object == nullptr) return Fail(kVCryptErrorBadHash);
    if (length == nullptr) return Fail(kVCryptErrorInvalidParameter);
    if (value == nullptr || *length < MD5_DIGEST_SIZE) {
        *length = MD5_DIGEST_SIZE;
        return Fail(kVCryptErrorMoreData);
    }
    if (!object->finished) {
        md5_digest(&object->state, MD5_DIGEST_SIZE, object->value);
        object->finished = true;
    }
    std::memcpy(value, object->value, MD5_DIGEST_SIZE);
    *length = MD5_DIGEST_SIZE;
    return true;
}

constexpr VCryptoProvider kNettleProvider = {
    AcquireContext, CreateHash, HashData,       DeriveKey, Encrypt,      Decrypt,
    DestroyHash,    DestroyKey, ReleaseContext, LastError, GetHashValue,
};

}  // namespace

const VCryptoProvider& PlatformCryptoProvider() { return kNettleProvider; }

}  // namespace Marigold
