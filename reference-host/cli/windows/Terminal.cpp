// Windows only. The console and the interrupt: Ctrl-C, Ctrl-Break and the
// console being closed reach a handler that the system runs on a thread of its own, so what
// runs then may print and lock. The console's echo is put back when the password prompt had
// turned it off, the interrupt's action runs, and the program ends with 130, as on POSIX
// for Ctrl-C.
#include "../Terminal.h"

#include "../Secrets.h"
#include "tuqfoundation/windows/VSystemText.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <mutex>
#include <string_view>

namespace Marigold::Cli {

namespace {

std::mutex gLock;
// Held by the interrupt from the moment it takes the action until the program ends, so that
// whoever clears the action waits rather than destroying what a running action uses.
std::mutex gRunning;
std::function<void()> gAction;
std::function<void(int)> gStop;

BOOL WINAPI Interrupted(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    std::function<void(int)> stop;
    {
        std::lock_guard<std::mutex> guard(gLock);
        stop = gStop;
    }
    if (stop) {
        // 2 (SIGINT) stands for each of the console's events: the stop tells them apart by
        // nothing else. The console's closing gives the process a few seconds at most.
        stop(2);
        return TRUE;
    }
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

// A process started with Ctrl-C ignored (a new process group, or a parent that ignored it)
// keeps ignoring it: adding a handler does not change that attribute, and the system then
// calls no handler for Ctrl-C, as POSIX keeps a signal that the parent set to be ignored.
void VStartInterruptWatch() { SetConsoleCtrlHandler(&Interrupted, TRUE); }

void VSetInterruptAction(std::function<void()> action) {
    const std::lock_guard<std::mutex> running(gRunning);
    std::lock_guard<std::mutex> guard(gLock);
    gAction = std::move(action);
}

void VSetStopRequest(std::function<void(int signal)> stop) {
    std::lock_guard<std::mutex> guard(gLock);
    gStop = std::move(stop);
}

// The console keeps its own modes: the password prompt puts them back itself
// (windows/Secrets.cpp), and so does the interrupt through VRestoreConsoleEcho.
void VSetTerminalToRestore(const termios*) {}

namespace {

bool IsConsole(DWORD which) {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which), &mode) != FALSE;
}

// The width of the console's window, not of its buffer, which is often wider.
std::size_t ColumnsOf(DWORD which) {
    CONSOLE_SCREEN_BUFFER_INFO information{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(which), &information)) {
        const int columns = information.srWindow.Right - information.srWindow.Left + 1;
        if (columns > 0) return static_cast<std::size_t>(columns);
    }
    return 80;
}

}  // namespace

bool VStandardErrorIsTerminal() { return IsConsole(STD_ERROR_HANDLE); }

// A console takes escape sequences only with virtual-terminal processing on. The program
// does not switch it on: the console is the user's, and its mode would stay so after the
// program ends. Without it the line is redrawn with a carriage return and spaces.
VTerminalKind VStandardErrorTerminal() {
    DWORD mode = 0;
    if (GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) == FALSE) return VTerminalKind::None;
    wchar_t type[16] = {};
    const DWORD length = GetEnvironmentVariableW(L"TERM", type, 16);
    if (length == 4 && std::wstring_view(type, length) == L"dumb") return VTerminalKind::Plain;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ? VTerminalKind::Full : VTerminalKind::Plain;
}

bool VTerminalShowsUtf8() { return GetConsoleOutputCP() == CP_UTF8; }
std::size_t VStandardErrorColumns() { return ColumnsOf(STD_ERROR_HANDLE); }
bool VStandardOutputIsTerminal() { return IsConsole(STD_OUTPUT_HANDLE); }
std::size_t VStandardOutputColumns() { return ColumnsOf(STD_OUTPUT_HANDLE); }

std::vector<std::string> VProgramArguments(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return arguments;
    // The run-time split the same command line into argv: should the two splits ever
    // disagree, the run-time's stands.
    if (count == argc) {
        for (int i = 0; i < count; ++i) arguments[static_cast<std::size_t>(i)] = WindowsText::Utf8(wide[i]);
    }
    LocalFree(wide);
    return arguments;
}

bool VEnvironmentValue(const std::string& name, VSecretText& value) {
    value.clear();
    const std::wstring wideName = WindowsText::Wide(name);
    if (wideName.empty()) return false;
    // The size first (its NUL included; 1 for an empty value), then the value.
    SetLastError(ERROR_SUCCESS);
    const DWORD needed = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
    if (needed == 0) return false;
    std::vector<wchar_t, VWipingAllocator<wchar_t>> wide(needed, L'\0');
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(wideName.c_str(), wide.data(), needed);
    if (length >= needed) return false;  // it grew in between
    if (length == 0) return GetLastError() == ERROR_SUCCESS;
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (size <= 0) return false;
    value.resize(static_cast<std::size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(length), value.data(), size, nullptr, nullptr);
    return true;
}

}  // namespace Marigold::Cli
