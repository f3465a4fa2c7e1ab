// Which crypto provider the cipher calls. Generic code only: the platform's own provider
// lives in the platform's folder.
#include "VCryptoProvider.h"

#include <atomic>

namespace Marigold {

namespace {
std::atomic<const VCryptoProvider*> gTestProvider{nullptr};
}

const VCryptoProvider& CryptoProvider() {
    const VCryptoProvider* provider = gTestProvider.load(std::memory_order_acquire);
    return provider != nullptr ? *provider : PlatformCryptoProvider();
}

void SetCryptoProviderForTesting(const VCryptoProvider* provider) {
    gTestProvider.store(provider, std::memory_order_release);
}

}  // namespace Marigold
