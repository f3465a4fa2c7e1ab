// Windows implementation only. The console and the interrupt: Ctrl-C, Ctrl-Break and the
// console being closed reach a handler that the system runs on a thread of its own, so what
// runs then may print and lock. The console's echo is put back when the password prompt had
// turned it off, the interrupt's action runs, and the program ends with 130, as on POSIX
// for Ctrl-C.
#include "Terminal.h"

#include "Secrets.h"

#include <windows.h>

#include <cstdio>
#include <mutex>

namespace Marigold::Cli {

namespace {

std::mutex gLock;
// Held by the interrupt from the moment it takes the action until the program ends, so that
// whoever clears the action waits rather than destroying what a running action uses.
std::mutex gRunning;
std::function<void()> gAction;

BOOL WINAPI Interrupted(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    gRunning.lock();  // never given back: the program ends below
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> guard(gLock);
        action = gAction;
    }
    VRestoreConsoleEcho();
    if (action) action();
    std::fflush(stderr);
    ExitProcess(130);
}

}  // namespace

void VStartInterruptWatch() { SetConsoleCtrlHandler(&Interrupted, TRUE); }

void VSetInterruptAction(std::function<void()> action) {
    const std::lock_guard<std::mutex> running(gRunning);
    std::lock_guard<std::mutex> guard(gLock);
    gAction = std::move(action);
}

// The console keeps its own modes: the password prompt puts them back itself
// (SecretsWindows.cpp), and so does the interrupt through VRestoreConsoleEcho.
void VSetTerminalToRestore(const termios*) {}

bool VStandardErrorIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != FALSE;
}

std::size_t VStandardErrorColumns() {
    CONSOLE_SCREEN_BUFFER_INFO information{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &information)) {
        const int columns = information.srWindow.Right - information.srWindow.Left + 1;
        if (columns > 0) return static_cast<std::size_t>(columns);
    }
    return 80;
}

}  // namespace Marigold::Cli
