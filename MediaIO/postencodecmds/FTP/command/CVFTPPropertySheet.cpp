#include "CVFTP.h"

namespace Marigold {

// The sheet is built once, on the command's new, empty vault.
VResult CVFTP::BuildPropertySheet() { return V_OK; }

}  // namespace Marigold
