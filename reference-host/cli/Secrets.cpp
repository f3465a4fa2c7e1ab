// The password line read from standard input, the same on every platform; each platform's
// twin answers only for its terminal and its reads.
#include "Secrets.h"

#include <cstdio>

#include "Translate.h"

namespace Marigold::Cli {

namespace {

// The echo off while a password is typed, and back on after.
class VEchoOff {
public:
    VEchoOff() : off_(Platform::TurnEchoOff()) {}
    ~VEchoOff() {
        if (off_) Platform::TurnEchoOn();
    }
    VEchoOff(const VEchoOff&) = delete;
    VEchoOff& operator=(const VEchoOff&) = delete;

private:
    bool off_;
};

}  // namespace

bool VReadSecretLine(std::size_t maximum, VSecretText& line, std::string& error) {
    const bool terminal = Platform::SecretInputIsTerminal();
    VWipeSecret(line);
    line.reserve(maximum + 1);  // no reallocation leaves a copy behind
    bool ok = true;
    {
        // The echo goes off before the prompt shows, so that nothing typed after it is echoed.
        VEchoOff echo;
        if (terminal) std::fputs(VTr("Password: "), stderr);
        for (;;) {
            char c = 0;
            const Platform::VRead read = Platform::ReadInputByte(c);
            if (read == Platform::VRead::Failed) {
                error = VTr("cannot read the password from standard input");
                ok = false;
                break;
            }
            if (read == Platform::VRead::End || c == '\n') break;
            if (line.size() >= maximum) {
                error = VFill(VTr("the password on standard input is longer than {count} bytes"),
                              {{"count", std::to_string(maximum)}});
                ok = false;
                break;
            }
            line.push_back(c);
        }
    }
    if (terminal) std::fputs("\n", stderr);
    if (!ok) {
        VWipeSecret(line);
        return false;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

}  // namespace Marigold::Cli
