// POSIX only. What the POSIX local-files layer gives the FTP client beside the portable
// interface (../VLocalFiles.h): the local file of a store, opened and checked as one that
// may be sent, and the code of a local file that cannot be read. Paths are UTF-8 here.
#pragma once

#include <cstdint>
#include <string>

#include "../../host/posix/VHandles.h"

namespace Marigold {

struct VFileToSend {
    VFileDescriptor file;
    std::uint64_t size = 0;  // when it was opened
};

// Opens the file for reading, without blocking on a FIFO, and looks at what was opened:
// only a regular file is sent. False with error in the numbering of ../VFtpErrorCodes.h
// when it cannot be opened (a missing file, a missing path, no permission), or is a
// directory or anything else that is not a regular file.
bool VOpenFileToSend(const std::string& path, VFileToSend& opened, std::uint32_t& error);

// The code of a local file that could not be opened or read (error is the errno), a missing
// file told apart from a missing path by whether its directory is there.
std::uint32_t VLocalFileError(int error, const std::string& path);

}  // namespace Marigold
