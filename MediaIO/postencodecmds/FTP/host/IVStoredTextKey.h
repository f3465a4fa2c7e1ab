// An addition of our own to the command's contract, for hosts that keep the command's
// stored texts (presets) and want to know, before they hand one back, whether it was
// written under the passphrase this module enciphers with. The command answers
// IID_IVStoredTextKey through QueryInterface; a host that never asks sees nothing new.
#pragma once

#include <cstdint>

#include "UTF16String.h"
#include "VHostTypes.h"

namespace Marigold {

inline constexpr GUID IID_IVStoredTextKey = {
    0x7C3E5A91, 0x2B4D, 0x4F6E, {0x9A, 0x1C, 0x5D, 0x8E, 0x30, 0x47, 0xB2, 0x6F}};

inline constexpr std::uint32_t kKeyCheckSize = 16;

class IVStoredTextKey : public IVUnknown {
public:
    // A one-way fingerprint of the key material the command's stored texts are enciphered
    // under (kKeyCheckSize bytes). It gives away neither the key stream nor a clear text:
    // two stored texts were written under the same passphrase exactly when their writers
    // reported the same check. V_E_POINTER for a null buffer. V_E_UNSUPPORTED, with the
    // buffer untouched, when the command has no lasting passphrase (no key file could be
    // used and a passphrase held in memory serves this process alone): whatever it
    // enciphers now no other process can read, so a host should not store it.
    virtual VResult GetKeyCheck(std::uint8_t* check) = 0;  // slot 3
    // *deciphers becomes 1 when the NUL-terminated text is a stored text that deciphers
    // under this passphrase (it has the cipher prefix), 0 otherwise.
    virtual VResult CheckStoredText(const VUnit* stored, std::uint8_t* deciphers) = 0;  // slot 4

protected:
    ~IVStoredTextKey() = default;
};

}  // namespace Marigold
