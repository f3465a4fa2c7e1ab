// Windows only. What the private files of VPrivateFiles.h are made with and judged by on
// Windows, for the other Windows sources that make something private (the connection
// test's folder) and for the tests: the security that lets the user alone in, and who the
// user is.
#pragma once

#include <windows.h>

namespace Marigold::PrivateFiles {

// Security attributes that give the current user, and no one else, full access, and let
// nothing be inherited from the parent directory; what is made inside a directory made
// with them inherits them. Made once per process. Null when the user's identity could not
// be read: the caller then fails rather than make something others could use.
SECURITY_ATTRIBUTES* VOwnerOnly();

// Whether the SID is the current user's.
bool VIsCurrentUser(PSID sid);

}  // namespace Marigold::PrivateFiles
