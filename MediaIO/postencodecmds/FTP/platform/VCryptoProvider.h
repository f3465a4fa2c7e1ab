// The cryptographic service provider that the password cipher calls: a provider context,
// an MD5 hash object, an RC4 key derived from the hash, encryption in place, and the
// error code of the last failed call on this thread. The calls, their arguments and their
// codes are those of the Windows CryptoAPI, which platform/windows passes straight
// through, so that the cipher's logic (and its diagnostic lines) reads the same on every
// platform; only the implementation behind this table differs.
//
// The table is replaceable so that tests can make any step fail with a chosen code.
#pragma once

#include <cstdint>
#include <utility>

#include "../host/VOwnedHandle.h"

namespace Marigold {

// Opaque handles; 0 is "none".
using VCryptProvider = std::uintptr_t;
using VCryptHash = std::uintptr_t;
using VCryptKey = std::uintptr_t;

// Argument values.
inline constexpr const char* kVCryptEnhancedProviderName = "Microsoft Enhanced Cryptographic Provider v1.0";
inline constexpr std::uint32_t kVCryptProviderRsaFull = 1;
inline constexpr std::uint32_t kVCryptNewKeySet = 0x00000008;
inline constexpr std::uint32_t kVCryptAlgorithmMD5 = 0x8003;
inline constexpr std::uint32_t kVCryptAlgorithmRC4 = 0x6801;
// A key length of 128 bits, given in the upper 16 bits of the derivation flags.
inline constexpr std::uint32_t kVCryptKeyLength128 = 128u << 16;

// Error codes, as the last-error value reports them.
inline constexpr std::uint32_t kVCryptErrorBadHash = 0x80090002;  // not a hash handle
inline constexpr std::uint32_t kVCryptErrorBadKey = 0x80090003;   // not a key handle
inline constexpr std::uint32_t kVCryptErrorBadAlgorithm = 0x80090008;
inline constexpr std::uint32_t kVCryptErrorBadHashState = 0x8009000C;  // value already taken
inline constexpr std::uint32_t kVCryptErrorBadFlags = 0x80090009;
inline constexpr std::uint32_t kVCryptErrorNoMemory = 0x8009000E;
inline constexpr std::uint32_t kVCryptErrorBadProviderType = 0x80090014;
// The default key container does not exist; acquiring again with kVCryptNewKeySet
// creates it.
inline constexpr std::uint32_t kVCryptErrorBadKeySet = 0x80090016;
// The new key container is there already: another process made it since the first try.
inline constexpr std::uint32_t kVCryptErrorKeySetExists = 0x8009000F;
inline constexpr std::uint32_t kVCryptErrorBadProviderName = 0x80090019;
inline constexpr std::uint32_t kVCryptErrorInvalidHandle = 6;
inline constexpr std::uint32_t kVCryptErrorInvalidParameter = 87;
inline constexpr std::uint32_t kVCryptErrorMoreData = 234;  // buffer shorter than the data

// Each call returns true on success; on failure it leaves its out handle untouched and
// sets the thread's last error.
struct VCryptoProvider {
    // container: the key container (null: the default one); name: the provider (null:
    // the default provider of the type).
    bool (*AcquireContext)(VCryptProvider* provider, const char* container, const char* name, std::uint32_t type,
                           std::uint32_t flags);
    bool (*CreateHash)(VCryptProvider provider, std::uint32_t algorithm, VCryptKey key, std::uint32_t flags,
                       VCryptHash* hash);
    bool (*HashData)(VCryptHash hash, const std::uint8_t* data, std::uint32_t length, std::uint32_t flags);
    // The key is the first bytes of the hash value, as many as the key length needs.
    bool (*DeriveKey)(VCryptProvider provider, std::uint32_t algorithm, VCryptHash hash, std::uint32_t flags,
                      VCryptKey* key);
    // In place. With final set, the key starts its key stream anew for the next call.
    bool (*Encrypt)(VCryptKey key, VCryptHash hash, bool final, std::uint32_t flags, std::uint8_t* data,
                    std::uint32_t* length, std::uint32_t bufferLength);
    bool (*Decrypt)(VCryptKey key, VCryptHash hash, bool final, std::uint32_t flags, std::uint8_t* data,
                    std::uint32_t* length);
    bool (*DestroyHash)(VCryptHash hash);
    bool (*DestroyKey)(VCryptKey key);
    bool (*ReleaseContext)(VCryptProvider provider, std::uint32_t flags);
    // The code of the last failed call on the calling thread.
    std::uint32_t (*LastError)();
    // The hash value (the parameter HP_HASHVAL of the provider's hash): *length gives the
    // room in value and receives the value's size (kVCryptErrorMoreData when the room is
    // short). Once taken, the value is fixed and no more data can be hashed.
    bool (*GetHashValue)(VCryptHash hash, std::uint8_t* value, std::uint32_t* length);
};

// The provider in use: the platform's own, or the one a test installed.
const VCryptoProvider& CryptoProvider();

// The platform's own provider.
const VCryptoProvider& PlatformCryptoProvider();

// Tests: calls go to the given table from now on; null goes back to the platform's own.
// Install it before the threads that use the cipher start.
void SetCryptoProviderForTesting(const VCryptoProvider* provider);

// The provider's handles, given back when their holders go (VOwnedHandle).
struct VCryptContextTraits {
    using Owner = const VCryptoProvider;
    using Value = VCryptProvider;
    static bool Release(const VCryptoProvider& api, VCryptProvider handle) { return api.ReleaseContext(handle, 0); }
};
struct VCryptHashTraits {
    using Owner = const VCryptoProvider;
    using Value = VCryptHash;
    static bool Release(const VCryptoProvider& api, VCryptHash handle) { return api.DestroyHash(handle); }
};
struct VCryptKeyTraits {
    using Owner = const VCryptoProvider;
    using Value = VCryptKey;
    static bool Release(const VCryptoProvider& api, VCryptKey handle) { return api.DestroyKey(handle); }
};

using VCryptContextHandle = VOwnedHandle<VCryptContextTraits>;
using VCryptHashHandle = VOwnedHandle<VCryptHashTraits>;
using VCryptKeyHandle = VOwnedHandle<VCryptKeyTraits>;

}  // namespace Marigold
