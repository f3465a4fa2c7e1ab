// The private files' part that is the same on every platform; each platform's twin answers
// for the rest (posix/, windows/), and for the calls of the system this part makes
// (VPrivateFilesPlatform.h).
#include "VPrivateFiles.h"

#include <ctime>

#include "VPrivateFilesPlatform.h"

namespace Marigold::PrivateFiles {

std::string VMoveAside(const std::string& path, const std::string& label, std::string& error) {
    char stamp[32];
    const std::tm utc = Platform::UtcNow();
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = path + "." + label + "-" + stamp;
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const std::string aside = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        bool taken = false;
        std::string reason;
        if (Platform::MoveWithoutReplacing(path, aside, taken, reason)) return aside;
        if (taken) continue;
        error = "cannot move " + path + " aside: " + reason;
        return {};
    }
    error = "cannot move " + path + " aside: too many copies named " + base;
    return {};
}

}  // namespace Marigold::PrivateFiles
