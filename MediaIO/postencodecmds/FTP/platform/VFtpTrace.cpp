// Generic code only: what every platform's client does to a protocol line before a trace
// may show it.
#include <cctype>

#include "VFtpClient.h"

namespace Marigold {

void VMaskProtocolLine(std::string& line) {
    constexpr char kVerb[] = "PASS";
    constexpr std::size_t kVerbLength = sizeof kVerb - 1;
    if (line.size() < kVerbLength) return;
    for (std::size_t i = 0; i < kVerbLength; ++i) {
        if (std::toupper(static_cast<unsigned char>(line[i])) != kVerb[i]) return;
    }
    // Whatever follows the verb goes, a separator other than one space included: no FTP
    // command but PASS begins with these four letters.
    line.resize(kVerbLength);
    line += " ****";
}

}  // namespace Marigold
