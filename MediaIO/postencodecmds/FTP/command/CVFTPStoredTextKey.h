// The command's answer to IVStoredTextKey: the key check and the stored-text check that a
// host asks for before it hands a preset's stored texts back. Neither needs the command's
// state: both rest on the module's passphrase and cipher.
#pragma once

#include <cstdint>

#include "../host/IVStoredTextKey.h"

namespace Marigold {

// Its operations live in this class of their own, not in the command: an override
// declared in the command would take a slot of the command's own table as well and move
// the slots after it.
class CVFTPStoredTextKey : public IVStoredTextKey {
public:
    VResult GetKeyCheck(std::uint8_t* check) override;
    VResult CheckStoredText(const VUnit* stored, std::uint8_t* deciphers) override;

protected:
    ~CVFTPStoredTextKey() = default;
};

}  // namespace Marigold
