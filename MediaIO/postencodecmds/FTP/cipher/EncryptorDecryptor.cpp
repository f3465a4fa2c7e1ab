#include "EncryptorDecryptor.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "../host/StringUtils.h"
#include "../platform/VCryptoProvider.h"
#include "VPassphrase.h"

using namespace Marigold;

namespace {

constexpr const VUnit* kPrefix = kCipherTextPrefix;
constexpr std::size_t kPrefixUnits = kCipherTextPrefixUnits;

// The key comes from the passphrase's first 18 characters as UTF-16LE: 36 bytes. The
// rest of the passphrase does not reach the key; saved blocks and presets enciphered
// under it depend on that.
constexpr std::uint32_t kPassphraseBytes = 36;

// The diagnostic lines carry the provider's code as a signed number.
int SignedCode(std::uint32_t code) { return static_cast<int>(code); }

std::vector<std::uint8_t> PassphraseBytes() {
    const std::string& passphrase = VCipherPassphrase();
    std::vector<std::uint8_t> bytes(kPassphraseBytes, 0);
    for (std::size_t i = 0; i < kPassphraseBytes / 2 && i < passphrase.size(); ++i)
        bytes[2 * i] = static_cast<std::uint8_t>(passphrase[i]);
    return bytes;
}

enum class VAcquired { Provider, NewContainer, Refused, NoContainer };

// The enhanced provider, or, when its default key container does not exist yet, the
// default provider with a new key container. Two processes that start at once may both find
// no container; the one whose creation is refused because the other's is there by now takes
// that one, as the first try would have.
VAcquired AcquireContainer(const VCryptoProvider& api, VCryptContextHandle& provider) {
    const auto acquire = [&] {
        return api.AcquireContext(provider.Put(), nullptr, kVCryptEnhancedProviderName, kVCryptProviderRsaFull, 0);
    };
    if (acquire()) return VAcquired::Provider;
    if (api.LastError() != kVCryptErrorBadKeySet) return VAcquired::Refused;
    if (api.AcquireContext(provider.Put(), nullptr, nullptr, kVCryptProviderRsaFull, kVCryptNewKeySet))
        return VAcquired::NewContainer;
    if (api.LastError() == kVCryptErrorKeySetExists && acquire()) return VAcquired::Provider;
    return VAcquired::NoContainer;
}

// AcquireContainer, with the line that tells its outcome.
bool AcquireProvider(const VCryptoProvider& api, VCryptContextHandle& provider) {
    switch (AcquireContainer(api, provider)) {
    case VAcquired::Provider:
        std::printf("A cryptographic provider has been acquired. \n");
        return true;
    case VAcquired::NewContainer:
        std::printf("A new key container has been created.\n");
        return true;
    case VAcquired::Refused:
        std::printf("A cryptographic service handle could not be acquired.\n");
        return false;
    case VAcquired::NoContainer:
        break;
    }
    std::printf("Could not create a new key container.\n");
    return false;
}

}  // namespace

// A step that fails does not end the operation: its line is printed and the later steps
// run on, failing in turn for want of the handle (and printing their own lines). Only the
// outcome is decided by whether every step succeeded.
std::int32_t EncryptorDecryptor::Encrypt(const UTF16String& clear, UTF16String& cipher) {
    cipher = Encipher(clear);
    return 0;  // the interface's result tells nothing, not even a failure
}

UTF16String EncryptorDecryptor::Encipher(const UTF16String& clear) {
    if (clear.empty()) return UTF16String();
    const VCryptoProvider& api = CryptoProvider();
    bool succeeded = true;

    VCryptContextHandle provider(api);
    succeeded &= AcquireProvider(api, provider);

    VCryptHashHandle hash(api);
    if (api.CreateHash(provider.Get(), kVCryptAlgorithmMD5, 0, 0, hash.Put())) {
        std::printf("A hash object has been created. \n");
    } else {
        std::printf("Error %d during CryptCreateHash Key!\n", SignedCode(api.LastError()));
        succeeded = false;
    }

    const std::vector<std::uint8_t> passphrase = PassphraseBytes();
    if (api.HashData(hash.Get(), passphrase.data(), kPassphraseBytes, 0)) {
        std::printf("The password has been added to the hash. \n");
    } else {
        std::printf("Error %d during CryptHashData Key!\n", SignedCode(api.LastError()));
        succeeded = false;
    }

    VCryptKeyHandle key(api);
    if (!api.DeriveKey(provider.Get(), kVCryptAlgorithmRC4, hash.Get(), kVCryptKeyLength128, key.Put())) {
        std::printf("Error %d during Cryptderive Key!\n", SignedCode(api.LastError()));
        succeeded = false;
    }

    // The hash has served once the key exists. Its release failing does not touch the
    // key, so the cipher text still stands.
    if (!hash.Release()) std::printf("Error during CryptDestroyHash");

    // A text whose byte count does not fit the provider's length cannot be enciphered
    // whole; it is refused like a buffer that cannot be had.
    const std::size_t byteCount = 2 * clear.length();
    std::unique_ptr<std::uint8_t[]> buffer;
    if (clear.length() <= std::numeric_limits<std::uint32_t>::max() / 2)
        buffer.reset(new (std::nothrow) std::uint8_t[byteCount]);
    if (buffer == nullptr) {
        std::printf("Out of Memory");
        succeeded = false;
    } else {
        StringUtils::VUnitsToBytesLE(clear.c_str(), clear.length(), buffer.get());
        std::uint32_t length = static_cast<std::uint32_t>(byteCount);
        if (!api.Encrypt(key.Get(), 0, true, 0, buffer.get(), &length, static_cast<std::uint32_t>(byteCount))) {
            std::printf("Error %d during CryptEncrypt Key!\n", SignedCode(api.LastError()));
            succeeded = false;
        }
    }

    UTF16String cipher;
    if (succeeded) {
        std::vector<VUnit> units(clear.length());
        StringUtils::VBytesToUnitsLE(buffer.get(), units.size(), units.data());
        cipher.assign(kPrefix, kPrefixUnits);
        if (!units.empty()) cipher.append(units.data(), units.size());
    }

    key.Release();
    if (!provider.Release()) std::printf("Error during CryptReleaseContext");
    return cipher;
}

std::int32_t EncryptorDecryptor::Decrypt(const UTF16String& cipher, UTF16String& clear) {
    return Decipher(cipher, clear) == VDecipherOutcome::NotCipherText ? -1 : 0;
}

VDecipherOutcome EncryptorDecryptor::Decipher(const UTF16String& cipher, UTF16String& clear) {
    if (cipher.empty()) {
        clear.clear();
        return VDecipherOutcome::Deciphered;
    }
    if (cipher.length() < kPrefixUnits) return VDecipherOutcome::NotCipherText;
    for (std::size_t i = 0; i < kPrefixUnits; ++i)
        if (cipher[i] != kPrefix[i]) return VDecipherOutcome::NotCipherText;

    const VCryptoProvider& api = CryptoProvider();
    bool succeeded = true;

    VCryptContextHandle provider(api);
    succeeded &= AcquireProvider(api, provider);

    VCryptHashHandle hash(api);
    if (!api.CreateHash(provider.Get(), kVCryptAlgorithmMD5, 0, 0, hash.Put())) {
        std::printf("Error during CryptCreateHash");
        succeeded = false;
    }

    const std::vector<std::uint8_t> passphrase = PassphraseBytes();
    if (!api.HashData(hash.Get(), passphrase.data(), kPassphraseBytes, 0)) {
        std::printf("Error during CryptHashData!\n");
        succeeded = false;
    }

    VCryptKeyHandle key(api);
    if (!api.DeriveKey(provider.Get(), kVCryptAlgorithmRC4, hash.Get(), 0, key.Put())) {
        std::printf("Error during CryptDeriveKey!\n");
        succeeded = false;
    }

    // A failed allocation here leaves as std::bad_alloc; the handles go back on the way.
    // A text too long for the provider's byte count is such a failure too.
    const std::size_t units = cipher.length() - kPrefixUnits;
    if (units > std::numeric_limits<std::uint32_t>::max() / 2) throw std::bad_alloc();
    std::vector<std::uint8_t> buffer(2 * units);
    StringUtils::VUnitsToBytesLE(cipher.c_str() + kPrefixUnits, units, buffer.data());
    std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
    // The prefix alone holds nothing to decipher (and CryptoAPI may refuse an empty buffer).
    if (units != 0 && !api.Decrypt(key.Get(), 0, true, 0, buffer.data(), &length)) {
        std::printf("Error during CryptDecrypt");
        succeeded = false;
    }

    // After a failed step the buffer is not the clear text: the caller keeps what it had.
    if (succeeded) {
        // The clear text ends at its first unit 0x0000.
        std::vector<VUnit> result(units);
        StringUtils::VBytesToUnitsLE(buffer.data(), units, result.data());
        const auto end = std::find(result.begin(), result.end(), VUnit{0});
        clear = end == result.begin() ? UTF16String()
                                      : UTF16String(result.data(), static_cast<std::size_t>(end - result.begin()));
    }

    // Release failures after the decipherment change nothing for the caller.
    key.Release();
    hash.Release();
    provider.Release();
    return succeeded ? VDecipherOutcome::Deciphered : VDecipherOutcome::ProviderFailed;
}

namespace Marigold {

// The label keeps the check apart from the key, which is the digest of the passphrase
// bytes alone. Its steps print nothing: the check is no encipherment.
bool VCipherKeyCheck(std::uint8_t (&check)[kKeyCheckBytes]) {
    static constexpr char kLabel[] = "ftp-postencode key check 1";
    const VCryptoProvider& api = CryptoProvider();
    if (api.GetHashValue == nullptr) return false;
    VCryptContextHandle provider(api);
    const VAcquired acquired = AcquireContainer(api, provider);
    if (acquired != VAcquired::Provider && acquired != VAcquired::NewContainer) return false;
    VCryptHashHandle hash(api);
    if (!api.CreateHash(provider.Get(), kVCryptAlgorithmMD5, 0, 0, hash.Put())) return false;
    const std::vector<std::uint8_t> passphrase = PassphraseBytes();
    std::uint8_t value[kKeyCheckBytes];
    std::uint32_t length = sizeof value;
    if (!api.HashData(hash.Get(), reinterpret_cast<const std::uint8_t*>(kLabel), sizeof kLabel - 1, 0) ||
        !api.HashData(hash.Get(), passphrase.data(), kPassphraseBytes, 0) ||
        !api.GetHashValue(hash.Get(), value, &length) || length != sizeof value)
        return false;
    std::copy(std::begin(value), std::end(value), std::begin(check));
    return true;
}

}  // namespace Marigold
