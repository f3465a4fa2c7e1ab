// POSIX only.
// The terminal and the interrupt on POSIX (Linux).
#include "../Terminal.h"

#include <pthread.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace Marigold::Cli {

namespace {

std::mutex gLock;
// Held by the interrupt from the moment it takes the action until the program ends, so that
// whoever clears the action waits rather than destroying what a running action uses.
std::mutex gRunning;
std::function<void()> gAction;
std::function<void(int)> gStop;
std::optional<termios> gTerminal;

// The signals that end the program, but for those the parent set to be ignored: nohup
// ignores SIGHUP, a shell ignores SIGINT and SIGQUIT in a job it starts in the background.
// Such a signal stays ignored, as the parent asked. A blocked signal is not discarded even
// when ignored (it waits for sigwait), so it must be left out of the set, not only out of
// the handling. count: how many are in the set.
sigset_t WatchedSignals(int& count) {
    sigset_t signals;
    sigemptyset(&signals);
    count = 0;
    // Ctrl-\ (SIGQUIT) ends the program as Ctrl-C does, the echo put back.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaddset(&signals, signal);
        ++count;
    }
    return signals;
}

[[noreturn]] void Interrupted(int signal) {
    gRunning.lock();  // never given back: the program ends below
    std::function<void()> action;
    std::optional<termios> terminal;
    {
        std::lock_guard<std::mutex> guard(gLock);
        action = gAction;
        terminal = gTerminal;
    }
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &*terminal);
        std::fputs("\n", stderr);  // the prompt's line ends as if the user had pressed Enter
    }
    if (action) action();
    std::fflush(stderr);
    _exit(128 + signal);
}

}  // namespace

void VStartInterruptWatch() {
    int count = 0;
    const sigset_t signals = WatchedSignals(count);
    if (count == 0) return;  // every one of them is ignored
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals] {
        for (;;) {
            int signal = 0;
            while (sigwait(&signals, &signal) != 0) {
            }
            std::function<void(int)> stop;
            {
                std::lock_guard<std::mutex> guard(gLock);
                stop = gStop;
            }
            if (!stop) Interrupted(signal);
            stop(signal);
        }
    }).detach();
}

void VSetInterruptAction(std::function<void()> action) {
    const std::lock_guard<std::mutex> running(gRunning);
    std::lock_guard<std::mutex> guard(gLock);
    gAction = std::move(action);
}

void VSetStopRequest(std::function<void(int signal)> stop) {
    std::lock_guard<std::mutex> guard(gLock);
    gStop = std::move(stop);
}

void VSetTerminalToRestore(const termios* saved) {
    std::lock_guard<std::mutex> guard(gLock);
    if (saved != nullptr)
        gTerminal = *saved;
    else
        gTerminal.reset();
}

namespace {

std::size_t ColumnsOf(int descriptor) {
    winsize size{};
    if (ioctl(descriptor, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

}  // namespace

bool VStandardErrorIsTerminal() { return isatty(STDERR_FILENO) != 0; }

VTerminalKind VStandardErrorTerminal() {
    if (!VStandardErrorIsTerminal()) return VTerminalKind::None;
    // Without a terminal type there is nothing to say which sequences it takes.
    const char* type = std::getenv("TERM");
    if (type == nullptr || *type == '\0' || std::string_view(type) == "dumb") return VTerminalKind::Plain;
    return VTerminalKind::Full;
}

bool VTerminalShowsUtf8() {
    // The first of the three that is set and not empty names the character set.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        std::string text(value);
        for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return text.find("utf-8") != std::string::npos || text.find("utf8") != std::string::npos;
    }
    return false;
}
std::size_t VStandardErrorColumns() { return ColumnsOf(STDERR_FILENO); }
bool VStandardOutputIsTerminal() { return isatty(STDOUT_FILENO) != 0; }
std::size_t VStandardOutputColumns() { return ColumnsOf(STDOUT_FILENO); }

std::vector<std::string> VProgramArguments(int argc, char** argv) { return {argv, argv + argc}; }

bool VEnvironmentValue(const std::string& name, VSecretText& value) {
    const char* text = std::getenv(name.c_str());
    if (text == nullptr) return false;
    value = text;
    return true;
}

}  // namespace Marigold::Cli
