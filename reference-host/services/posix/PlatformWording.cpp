// POSIX only.
// Linux's words for what the module names after Windows: uploaded files go to the desktop
// trash (the freedesktop.org trash), not to a Recycle Bin.
#include "../HostServices.h"

namespace Marigold::Host {

void VApplyPlatformWording(VServicesManager& services) {
    const auto say = [&services](const char* name, const char16_t* text) {
        services.SetTranslation(name, UTF16String(text));
    };
    say("PostEncodeCmd_FTP_Delete_Name_Win", u"Send local file to the trash");
    say("PostEncodeCmd_FTP_Delete_Desc_Win", u"After successful FTP, files will be moved to the trash.");
}

}  // namespace Marigold::Host
