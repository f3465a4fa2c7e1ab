// The password cipher: RC4 under a 128-bit key, the MD5 digest of the passphrase (see
// VPassphrase.h). A cipher text is the six units "WIN" "1.0" followed by the clear text's
// units, each XORed with the next two key-stream bytes (low byte first). The empty clear
// text and the empty cipher text correspond to each other.
//
// Texts are carried by length: a cipher text may hold the unit 0x0000 (where a clear unit
// equals the key stream at its position), and it keeps it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../host/UTF16String.h"

class IEncryptorDecryptor {
public:
    // Always 0; cipher receives the cipher text, or the empty text when the provider
    // failed: the clear text never reaches the output.
    virtual std::int32_t Encrypt(const Marigold::UTF16String& clear, Marigold::UTF16String& cipher) = 0;
    // 0, or -1 when cipher does not begin with "WIN" "1.0"; clear is then left as it was,
    // and so it is when the provider failed.
    virtual std::int32_t Decrypt(const Marigold::UTF16String& cipher, Marigold::UTF16String& clear) = 0;

protected:
    // Users make their own automatic object; no one deletes through the interface.
    ~IEncryptorDecryptor() = default;
};

namespace Marigold {

// The units every cipher text begins with: "WIN" "1.0".
inline constexpr char16_t kCipherTextPrefix[] = {u'W', u'I', u'N', u'1', u'.', u'0'};
inline constexpr std::size_t kCipherTextPrefixUnits = sizeof kCipherTextPrefix / sizeof kCipherTextPrefix[0];

// How a decipherment ended: only Deciphered gives a clear text.
enum class VDecipherOutcome {
    Deciphered,
    NotCipherText,   // no "WIN" "1.0" prefix: Decrypt's -1
    ProviderFailed,  // a step of the crypto provider failed: Decrypt's 0, clear untouched
};

inline constexpr std::size_t kKeyCheckBytes = 16;

// A one-way fingerprint of the cipher's key material: the MD5 digest of a label of its
// own followed by the passphrase bytes that the key is hashed from. It is not the key
// (the key is the digest of those bytes alone), so it gives away neither key stream nor
// clear text, and two writers agree on it exactly when their texts decipher under each
// other's key. False when the provider failed.
bool VCipherKeyCheck(std::uint8_t (&check)[kKeyCheckBytes]);

}  // namespace Marigold

// Holds nothing: every call obtains its own provider context, hash and key and gives them
// back before it returns, so calls may run on any thread at the same time.
class EncryptorDecryptor final : public IEncryptorDecryptor {
public:
    std::int32_t Encrypt(const Marigold::UTF16String& clear, Marigold::UTF16String& cipher) override;
    std::int32_t Decrypt(const Marigold::UTF16String& cipher, Marigold::UTF16String& clear) override;

    // Encrypt without its result, which is always 0: the cipher text, or the empty text when
    // the provider failed.
    Marigold::UTF16String Encipher(const Marigold::UTF16String& clear);
    // Decrypt, telling a provider failure from a decipherment.
    Marigold::VDecipherOutcome Decipher(const Marigold::UTF16String& cipher, Marigold::UTF16String& clear);
};
