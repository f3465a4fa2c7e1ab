// Windows implementation only. Keeping secrets out of crash dumps and freed memory, and the
// password read from the console without echo.
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "Secrets.h"
#include "Terminal.h"

namespace Marigold::Cli {

namespace {

// The console's input mode while a password is typed, for the interrupt to put back.
std::atomic<bool> gEchoOff{false};
std::atomic<DWORD> gSavedMode{0};

// Turns off the console's echo while a password is typed, and puts it back.
class VEchoOff {
public:
    VEchoOff() {
        const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        DWORD mode = 0;
        if (GetConsoleMode(input, &mode)) {
            gSavedMode = mode;
            gEchoOff = true;
            active_ = SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != FALSE;
            if (!active_) gEchoOff = false;
        }
    }
    ~VEchoOff() {
        if (active_) VRestoreConsoleEcho();
    }
    VEchoOff(const VEchoOff&) = delete;
    VEchoOff& operator=(const VEchoOff&) = delete;

private:
    bool active_ = false;
};

bool StandardInputIsConsole() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != FALSE;
}

}  // namespace

void VRestoreConsoleEcho() {
    if (!gEchoOff.exchange(false)) return;
    SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), gSavedMode.load());
    std::fputs("\n", stderr);  // the prompt's line ends as if the user had pressed Enter
}

// Windows writes no core file; the error reporting dialog and its dump are kept off.
void VKeepSecretsOutOfDumps() { SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX); }

void VWipe(void* memory, std::size_t size) {
    if (memory != nullptr && size != 0) SecureZeroMemory(memory, size);
}

bool VReadSecretLine(std::size_t maximum, VSecretText& line, std::string& error) {
    const bool console = StandardInputIsConsole();
    if (console) std::fputs("Password: ", stderr);
    VWipeSecret(line);
    line.reserve(maximum + 1);  // no reallocation leaves a copy behind
    bool ok = true;
    {
        VEchoOff echo;
        const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        for (;;) {
            char c = 0;
            DWORD got = 0;
            if (!ReadFile(input, &c, 1, &got, nullptr)) {
                if (GetLastError() == ERROR_BROKEN_PIPE) break;  // the end of a pipe
                error = "cannot read the password from standard input";
                ok = false;
                break;
            }
            if (got == 0 || c == '\n') break;
            if (line.size() >= maximum) {
                error = "the password on standard input is longer than " + std::to_string(maximum) + " bytes";
                ok = false;
                break;
            }
            line.push_back(c);
        }
    }
    if (console) std::fputs("\n", stderr);
    if (!ok) {
        VWipeSecret(line);
        return false;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

}  // namespace Marigold::Cli
