// POSIX only.
// Keeping secrets out of dumps and freed memory, and the terminal under the password
// prompt, on POSIX (Linux).
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../Terminal.h"
#include "../Secrets.h"

namespace Marigold::Cli {

namespace {

// The terminal's settings before the prompt turned its echo off.
termios gSaved{};

}  // namespace

void VKeepSecretsOutOfDumps() {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void VWipe(void* memory, std::size_t size) {
    if (memory != nullptr && size != 0) explicit_bzero(memory, size);
}

bool Platform::SecretInputIsTerminal() { return isatty(STDIN_FILENO) != 0; }

bool Platform::TurnEchoOff() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &gSaved) != 0) return false;
    termios quiet = gSaved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Ctrl-C at the prompt puts the echo back before the program ends.
    VSetTerminalToRestore(&gSaved);
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0) return true;
    VSetTerminalToRestore(nullptr);
    return false;
}

void Platform::TurnEchoOn() {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSaved);
    VSetTerminalToRestore(nullptr);
}

Platform::VRead Platform::ReadInputByte(char& c) {
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return VRead::Failed;
        return got == 0 ? VRead::End : VRead::Byte;
    }
}

}  // namespace Marigold::Cli
