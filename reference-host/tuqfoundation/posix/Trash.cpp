// POSIX implementation only.
// The desktop trash through GIO: the file goes to the freedesktop.org trash of its file
// system (the home trash, or the volume's .Trash-<uid>), from where the desktop restores
// it. Where no trash can be had, GIO fails and the file stays where it was: it is never
// deleted instead.

#include <gio/gio.h>

#include <memory>
#include <string>

#include "FTP/host/StringUtils.h"

namespace Marigold::PathUtilities {

namespace {
struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
}  // namespace

bool TUQMoveToTrash(const UTF16String& path) {
    std::string name;
    if (!StringUtils::VUTF16ToUTF8(path, name) || name.empty()) return false;
    const std::unique_ptr<GFile, ObjectUnref> file(g_file_new_for_path(name.c_str()));
    GError* failure = nullptr;
    const bool trashed = g_file_trash(file.get(), nullptr, &failure) != FALSE;
    const std::unique_ptr<GError, ErrorFree> error(failure);
    return trashed;
}

}  // namespace Marigold::PathUtilities
