// Windows only. Keeping secrets out of crash dumps and freed memory, and the
// password read from the console without echo.
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "../Secrets.h"
#include "../Terminal.h"

namespace Marigold::Cli {

namespace {

// The console's input mode while a password is typed, for the interrupt to put back.
std::atomic<bool> gEchoOff{false};
std::atomic<DWORD> gSavedMode{0};

// The UTF-8 bytes of the character last read from the console that are not handed out yet.
char gPending[4] = {};
std::size_t gPendingCount = 0, gPendingNext = 0;

// A console gives characters, not bytes: each is read in UTF-16 and handed out in UTF-8, as
// every other text of the program is (ReadFile would give the console's code page, where a
// letter beyond it is lost and the rest is no UTF-8).
Platform::VRead ReadConsoleByte(HANDLE input, char& c) {
    if (gPendingNext == gPendingCount) {
        wchar_t units[2] = {};
        DWORD got = 0;
        if (!ReadConsoleW(input, units, 1, &got, nullptr)) return Platform::VRead::Failed;
        if (got == 0 || units[0] == 0x1A) return Platform::VRead::End;  // Ctrl-Z ends a console's input
        int count = 1;
        if (units[0] >= 0xD800 && units[0] <= 0xDBFF && ReadConsoleW(input, units + 1, 1, &got, nullptr) && got == 1)
            count = 2;  // the second half of a character beyond the first plane
        const int size = WideCharToMultiByte(CP_UTF8, 0, units, count, gPending, static_cast<int>(sizeof gPending),
                                             nullptr, nullptr);
        SecureZeroMemory(units, sizeof units);
        if (size <= 0) return Platform::VRead::Failed;
        gPendingCount = static_cast<std::size_t>(size);
        gPendingNext = 0;
    }
    c = gPending[gPendingNext++];
    if (gPendingNext == gPendingCount) {
        SecureZeroMemory(gPending, sizeof gPending);
        gPendingCount = gPendingNext = 0;
    }
    return Platform::VRead::Byte;
}

// Puts back the console's mode when the echo is off; whether it was.
bool PutEchoBack() {
    if (!gEchoOff.exchange(false)) return false;
    SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), gSavedMode.load());
    return true;
}

}  // namespace

void VRestoreConsoleEcho() {
    if (PutEchoBack()) std::fputs("\n", stderr);  // the prompt's line ends as if the user had pressed Enter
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
void Platform::TurnEchoOn() { PutEchoBack(); }

Platform::VRead Platform::ReadInputByte(char& c) {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(input, &mode)) return ReadConsoleByte(input, c);
    DWORD got = 0;
    if (!ReadFile(input, &c, 1, &got, nullptr))
        return GetLastError() == ERROR_BROKEN_PIPE ? VRead::End : VRead::Failed;  // the end of a pipe
    return got == 0 ? VRead::End : VRead::Byte;
}

}  // namespace Marigold::Cli
