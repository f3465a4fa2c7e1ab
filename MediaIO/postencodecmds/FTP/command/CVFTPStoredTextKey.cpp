#include <algorithm>
#include <iterator>

#include "../cipher/EncryptorDecryptor.h"
#include "../cipher/VPassphrase.h"
#include "../cipher/VStoredText.h"
#include "../host/VHostTypes.h"
#include "CVFTPStoredTextKey.h"

namespace Marigold {

static_assert(kKeyCheckSize == kKeyCheckBytes);

VResult CVFTPStoredTextKey::GetKeyCheck(std::uint8_t* check) {
    if (check == nullptr) return V_E_POINTER;
    return VGuarded([&] {
        // A passphrase of this process alone enciphers what no later process can read: a
        // host must not keep it, so there is no check to keep beside it.
        if (!VCipherPassphraseLasts()) return V_E_UNSUPPORTED;
        std::uint8_t value[kKeyCheckBytes];
        if (!VCipherKeyCheck(value)) return V_E_EXCEPTION;
        std::copy(std::begin(value), std::end(value), check);
        return V_OK;
    });
}

VResult CVFTPStoredTextKey::CheckStoredText(const VUnit* stored, std::uint8_t* deciphers) {
    if (stored == nullptr || deciphers == nullptr) return V_E_POINTER;
    return VGuarded([&] {
        bool deciphered = false;
        FromStoredText(stored, &deciphered);
        *deciphers = deciphered ? 1 : 0;
        return V_OK;
    });
}

}  // namespace Marigold
