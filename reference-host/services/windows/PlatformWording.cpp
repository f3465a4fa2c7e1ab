// Windows only.
// The module's own words are Windows' (the Recycle Bin): nothing to translate.
#include "../HostServices.h"

namespace Marigold::Host {

void VApplyPlatformWording(VServicesManager&) {}

}  // namespace Marigold::Host
