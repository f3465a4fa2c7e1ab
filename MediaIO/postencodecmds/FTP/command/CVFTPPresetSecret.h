// The command's answer to IVPresetSecret: the secret from which a host derives the keys
// that seal its preset files. It needs none of the command's state: it rests on the
// module's passphrase alone.
#pragma once

#include <cstdint>

#include "../host/IVPresetSecret.h"

namespace Marigold {

// In a class of its own, as CVFTPStoredTextKey is, so that the command's table keeps its
// slots.
class CVFTPPresetSecret : public IVPresetSecret {
public:
    VResult GetPresetSecret(std::uint8_t* secret) override;

protected:
    ~CVFTPPresetSecret() = default;
};

}  // namespace Marigold
