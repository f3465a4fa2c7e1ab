// POSIX only.
// Wiping a secret on POSIX.
#include <string.h>

#include "../VSecretMemory.h"

namespace Marigold {

void VWipeMemory(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) ::explicit_bzero(data, size);
}

}  // namespace Marigold
