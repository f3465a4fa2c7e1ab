// How a local path becomes the path a file is stored under on the server, and how the
// entries of a folder are ordered: the rules every run and the connection test share.
#pragma once

#include "../host/UTF16String.h"

namespace Marigold {

// The part of a local path after its last separator; the whole path when it has none.
UTF16String VFileName(const UTF16String& localPath);

// The remote directory, a "/" unless it already ends with one, and the file name; the
// bare name when there is no remote directory. Only a slash counts: "up\" gets one too.
UTF16String VRemotePath(const UTF16String& remoteDirectory, const UTF16String& fileName);

// A local path without the separators at its end, so that a folder handed over as
// "/out/dir/" is named "dir". A path of separators only keeps its first one.
UTF16String VWithoutTrailingSeparators(const UTF16String& path);

// A name from a local folder that becomes one segment of a remote path. Names that would
// climb out of the remote directory (".", ".."), hold a separator of either kind (some
// servers take a backslash for one) or a control character that could end the protocol
// line are refused rather than sent.
bool VUsableRemoteName(const UTF16String& name);

// Orders names by code point, as their UTF-8 bytes sort: UTF-16 puts the units of
// U+E000..U+FFFF above the surrogates that stand for the code points after them.
bool VBeforeByCodePoint(const UTF16String& left, const UTF16String& right);

// The directory's path and a separator, ready for an entry's name.
UTF16String VEntryPrefix(const UTF16String& localDirectory);

}  // namespace Marigold
