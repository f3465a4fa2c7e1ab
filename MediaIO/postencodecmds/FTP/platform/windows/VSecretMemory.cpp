// Windows only. Wiping a secret.
#include <windows.h>

#include "../VSecretMemory.h"

namespace Marigold {

void VWipeMemory(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) SecureZeroMemory(data, size);
}

}  // namespace Marigold
