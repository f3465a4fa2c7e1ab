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

bool Platform::SecretInputIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != FALSE;
}

bool Platform::TurnEchoOff() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(input, &mode)) return false;
    gSavedMode = mode;
    gEchoOff = true;
    if (SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) return true;
    gEchoOff = false;
    return false;
}

// The prompt's reader ends the line itself once the password is read.
void Platform::TurnEchoOn() {
    if (gEchoOff.exchange(false)) SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), gSavedMode.load());
}

Platform::VRead Platform::ReadInputByte(char& c) {
    DWORD got = 0;
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr))
        return GetLastError() == ERROR_BROKEN_PIPE ? VRead::End : VRead::Failed;  // the end of a pipe
    return got == 0 ? VRead::End : VRead::Byte;
}

}  // namespace Marigold::Cli
