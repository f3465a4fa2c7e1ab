// Keeping secrets out of dumps and freed memory, on POSIX (Linux).
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Terminal.h"
#include "Secrets.h"

namespace Marigold::Cli {

namespace {

// Turns off the terminal's echo while a password is typed, and puts it back.
class VEchoOff {
public:
    // On a pipe or file nothing is changed and active_ stays false. TCSAFLUSH also discards input
    // that was typed but not yet read when the echo goes off.
    VEchoOff() {
        if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            // Ctrl-C at the prompt puts the echo back before the program ends.
            VSetTerminalToRestore(&saved_);
            active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
            if (!active_) VSetTerminalToRestore(nullptr);
        }
    }
    ~VEchoOff() {
        if (!active_) return;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
        // The registered pointer leads into this object, so it is withdrawn before saved_ goes.
        VSetTerminalToRestore(nullptr);
    }
    // A copy would put the terminal back a second time and withdraw the pointer too early.
    VEchoOff(const VEchoOff&) = delete;
    VEchoOff& operator=(const VEchoOff&) = delete;

private:
    termios saved_{};
    bool active_ = false;
};

}  // namespace

void VKeepSecretsOutOfDumps() {
    const rlimit none{0, 0};
    // The hard limit drops to 0 as well, so an unprivileged process cannot raise it again. Linux
    // does not apply this limit to dumps piped to a program, hence the prctl too.
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void VWipe(void* memory, std::size_t size) {
    if (memory != nullptr && size != 0) explicit_bzero(memory, size);
}

bool VReadSecretLine(std::size_t maximum, VSecretText& line, std::string& error) {
    const bool terminal = isatty(STDIN_FILENO) != 0;
    if (terminal) std::fputs("Password: ", stderr);
    VWipeSecret(line);
    line.reserve(maximum + 1);  // no reallocation leaves a copy behind
    bool ok = true;
    {
        VEchoOff echo;
        for (;;) {
            char c = 0;
            const ssize_t got = read(STDIN_FILENO, &c, 1);
            // A signal that interrupts the read is no failure; the same byte is asked for again.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                error = "cannot read the password from standard input";
                ok = false;
                break;
            }
            // The end of input closes the line as well, so empty input gives true with an empty
            // line.
            if (got == 0 || c == '\n') break;
            // Tested before the byte is added: with a maximum of 8, the ninth byte is refused and
            // the reserved memory is never outgrown.
            if (line.size() >= maximum) {
                error = "the password on standard input is longer than " + std::to_string(maximum) + " bytes";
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
