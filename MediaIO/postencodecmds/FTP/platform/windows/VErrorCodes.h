// Windows only. The codes of WinINet and Windows Sockets mapped onto the one
// numbering of ../VFtpErrorCodes.h, in one table.
#pragma once

#include <cstdint>

namespace Marigold {

// The number a failed WinINet or socket call's code (GetLastError) shows as: a code that
// stands for the same failure as another of the numbering becomes that one (a reset
// socket, 10054, is the reset connection, 12031, as on Linux); every other code stays as
// it is (the file system's, the internet client's own).
std::uint32_t VFtpErrorFromWindows(std::uint32_t code);

}  // namespace Marigold
