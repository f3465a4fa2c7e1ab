// The password cipher: RC4 under a 128-bit key, the MD5 digest of the passphrase (see
// VPassphrase.h). A cipher text is the six units "WIN" "1.0" followed by the clear text's
// units, each XORed with the next two key-stream bytes (low byte first). The empty clear
// text and the empty cipher text correspond to each other.
//
// Texts are carried by length: a cipher text may hold the unit 0x0000 (where a clear unit
// equals the key stream at its position), and it keeps it.
#pragma once

#include <cstdint>

#include "../host/UTF16String.h"

class IEncryptorDecryptor {
public:
    // Always 0; cipher receives the cipher text, or the empty text when the provider
    // failed: the clear text never reaches the output.
    virtual std::int32_t Encrypt(const Marigold::UTF16String& clear,
                                 Marigold::UTF16String& cipher) = 0;
    // 0, or -1 when cipher does not begin with "WIN" "1.0"; clear is then left as it was,
    // and so it is when the provider failed.
    virtual std::int32_t Decrypt(const Marigold::UTF16String& cipher,
                                 Marigold::UTF16String& clear) = 0;

protected:
    // Users make their own automatic object; no one deletes through the interface.
    ~IEncryptorDecryptor() = default;
};

// Holds nothing: every call obtains its own provider context, hash and key and gives them
// back before it returns, so calls may run on any thread at the same time.
class EncryptorDecryptor final : public IEncryptorDecryptor {
public:
    std::int32_t Encrypt(const Marigold::UTF16String& clear,
                         Marigold::UTF16String& cipher) override;
    std::int32_t Decrypt(const Marigold::UTF16String& cipher,
                         Marigold::UTF16String& clear) override;
};
