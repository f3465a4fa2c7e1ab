#include "CVFTPPresetSecret.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "../host/VHostTypes.h"
#include "../cipher/VPassphrase.h"
#include "../platform/VDigest.h"
#include "../platform/VSecretMemory.h"

namespace Marigold {

static_assert(kPresetSecretSize == kSha256Size);

VResult CVFTPPresetSecret::GetPresetSecret(std::uint8_t* secret) {
    if (secret == nullptr) return V_E_POINTER;
    return VGuarded([&] {
        // What a passphrase of this process alone seals no later process can open.
        if (!VCipherPassphraseLasts()) return V_E_UNSUPPORTED;
        // The whole passphrase, not the 18 characters that the cipher's key is made of, and
        // a label of its own: the secret is neither the cipher's key nor its key check.
        static constexpr std::string_view kLabel("ftp-postencode preset secret 1\0", 31);
        std::uint8_t digest[kSha256Size];
        if (!VSha256({kLabel, VCipherPassphrase()}, digest)) return V_E_EXCEPTION;
        std::copy(std::begin(digest), std::end(digest), secret);
        VWipeMemory(digest, sizeof digest);
        return V_OK;
    });
}

}  // namespace Marigold
