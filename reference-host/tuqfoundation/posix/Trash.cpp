// POSIX only.
// The desktop trash through GIO: the file goes to the freedesktop.org trash of its file
// system (the home trash, or the volume's .Trash-<uid>), from where the desktop restores
// it. Where no trash can be had, GIO fails and the file stays where it was: it is never
// deleted instead.

#include <gio/gio.h>

#include <string>

#include "FTP/host/StringUtils.h"
#include "FTP/host/VOwnedHandle.h"

namespace Marigold::PathUtilities {

bool TUQMoveToTrash(const UTF16String& path) {
    std::string name;
    if (!StringUtils::VUTF16ToUTF8(path, name) || name.empty()) return false;
    const VOwnedHandle<VReleasedBy<GFile, g_object_unref>> file(g_file_new_for_path(name.c_str()));
    VOwnedHandle<VReleasedBy<GError, g_error_free>> error;
    return g_file_trash(file.Get(), nullptr, error.Put()) != FALSE;
}

}  // namespace Marigold::PathUtilities
