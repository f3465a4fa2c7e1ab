// The terminal as postencode-host uses it: whether standard error is one and how wide, and
// Ctrl-C with the other signals that end the program, taken by a thread of its own rather
// than a signal handler, so that what runs then may print and lock: the terminal's echo is
// put back when the password prompt had turned it off, and an upload prints the summary
// of what it has done so far. The program then ends with 128 + the signal's number (130
// for Ctrl-C).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "Secrets.h"

struct termios;

namespace Marigold::Cli {

// Blocks SIGINT, SIGTERM and SIGHUP and starts the thread that waits for them. Called
// first in main, before any other thread exists, so that every thread inherits the mask.
void VStartInterruptWatch();

// What runs on an interrupt before the program ends; an empty function clears it.
void VSetInterruptAction(std::function<void()> action);

// While set, a signal that would end the program (SIGINT, SIGTERM, SIGHUP, SIGQUIT; on
// Windows Ctrl-C, Ctrl-Break and the console's closing) calls stop on the interrupt's
// thread instead, and the program goes on: what stop starts decides when it ends. It is
// called again for every further signal. An empty function clears it.
void VSetStopRequest(std::function<void(int signal)> stop);

// The terminal settings of standard input to put back on an interrupt; null clears them.
void VSetTerminalToRestore(const termios* saved);

// Whether standard error is a terminal, and its width in columns (80 when it cannot be told).
bool VStandardErrorIsTerminal();
std::size_t VStandardErrorColumns();

// What standard error is for a line redrawn in place: no terminal; a terminal that takes
// no escape sequences (TERM=dumb or none at all, a Windows console that does not take
// them), where the line is redrawn with a carriage return and spaces alone; or a terminal
// that takes them.
enum class VTerminalKind { None, Plain, Full };
VTerminalKind VStandardErrorTerminal();

// Whether the terminal shows UTF-8: the locale's character set on POSIX (LC_ALL, LC_CTYPE,
// LANG), the console's output code page on Windows.
bool VTerminalShowsUtf8();
// The same of standard output, where help is printed.
bool VStandardOutputIsTerminal();
std::size_t VStandardOutputColumns();

// The program's arguments (its own name first) in UTF-8, as the rest of the program reads
// every text. Windows hands main() its arguments in the ANSI code page, where a name with a
// letter outside that page is lost or no longer UTF-8; there they are taken from the wide
// command line instead.
std::vector<std::string> VProgramArguments(int argc, char** argv);

// The value of the environment variable name in UTF-8 (from the wide environment on
// Windows, for the same reason), or false when it is not set.
bool VEnvironmentValue(const std::string& name, VSecretText& value);

}  // namespace Marigold::Cli
