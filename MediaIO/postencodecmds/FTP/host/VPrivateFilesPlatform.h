// What each platform's twin of the private files (posix/VPrivateFiles.cpp,
// windows/VPrivateFiles.cpp) answers for the part that is the same everywhere
// (VPrivateFiles.cpp). Not for other callers: VPrivateFiles.h is the interface.
#pragma once

#include <ctime>
#include <string>

namespace Marigold::PrivateFiles::Platform {

// The time now in UTC.
std::tm UtcNow();

// Gives what stands at from the name to, unless something has that name already (taken
// is then true), and makes it private to the user when it is a file. False, with the
// system's reason, when it cannot be moved.
bool MoveWithoutReplacing(const std::string& from, const std::string& to, bool& taken, std::string& reason);

}  // namespace Marigold::PrivateFiles::Platform
