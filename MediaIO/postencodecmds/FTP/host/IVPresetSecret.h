// An addition of our own to the command's contract, for hosts that seal the presets they
// keep: a secret that only the holder of the command's passphrase can compute, from which
// the host derives the key of each preset file. The command answers IID_IVPresetSecret
// through QueryInterface; a host that never asks sees nothing new.
#pragma once

#include <cstdint>

#include "VHostTypes.h"

namespace Marigold {

inline constexpr GUID IID_IVPresetSecret = {
    0x4E8B2C17, 0x9D3A, 0x4B61, {0x8F, 0x05, 0x6A, 0x2E, 0xC9, 0x71, 0x3D, 0x54}};

inline constexpr std::uint32_t kPresetSecretSize = 32;

class IVPresetSecret : public IVUnknown {
public:
    // The SHA-256 digest of the label "ftp-postencode preset secret 1", one byte 0 and the
    // 36 characters of the passphrase as written (kPresetSecretSize bytes). It is neither
    // the cipher's key nor its key check, and no stored text can be read with it; it is as
    // secret as the passphrase itself, so a host keeps it only while it seals or opens a
    // preset. V_E_POINTER for a null buffer. V_E_UNSUPPORTED, with the buffer untouched,
    // when the command has no lasting passphrase (what it would seal no other process
    // could open).
    virtual VResult GetPresetSecret(std::uint8_t* secret) = 0;  // slot 3

protected:
    ~IVPresetSecret() = default;
};

}  // namespace Marigold
