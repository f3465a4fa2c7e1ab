#include "Output.h"

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace Marigold::Cli {

namespace {
std::FILE* gStream = nullptr;
}

#if defined(_WIN32)

void VOutput::Divert(bool toStandardError) {
    if (gStream != nullptr) return;
    std::fflush(stdout);
    int saved = _dup(1);
    // A process started without a standard output has nowhere to write; its output goes nowhere.
    if (saved < 0) saved = _open("NUL", _O_WRONLY);
    const int target = toStandardError ? _dup(2) : _open("NUL", _O_WRONLY);
    if (target >= 0) {
        _dup2(target, 1);
        _close(target);
    }
    // The module's lines then reach standard error as they are printed, not at exit.
    if (toStandardError) std::setvbuf(stdout, nullptr, _IONBF, 0);
    gStream = saved >= 0 ? _fdopen(saved, "w") : nullptr;
    // Without a stream of its own the host writes to descriptor 1, which is pointed back at
    // the original output rather than lose the host's lines.
    if (gStream == nullptr && saved >= 0) {
        _dup2(saved, 1);
        _close(saved);
    }
}

#else

void VOutput::Divert(bool toStandardError) {
    if (gStream != nullptr) return;
    std::fflush(stdout);
    int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    // A process started with descriptor 1 closed has nowhere to write; its output goes nowhere.
    if (saved < 0) saved = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int target =
        toStandardError ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (target >= 0) {
        dup2(target, STDOUT_FILENO);
        close(target);
    }
    // The module's lines then reach standard error as they are printed, not at exit.
    if (toStandardError) std::setvbuf(stdout, nullptr, _IOLBF, 0);
    gStream = saved >= 0 ? fdopen(saved, "w") : nullptr;
    // Without a stream of its own the host writes to descriptor 1, which is pointed back at
    // the original output rather than lose the host's lines.
    if (gStream == nullptr && saved >= 0) {
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
}

#endif

std::FILE* VOutput::Stream() { return gStream != nullptr ? gStream : stdout; }

bool VOutput::Finish() {
    if (gStream == nullptr) return std::fflush(stdout) == 0 && !std::ferror(stdout);
    const bool written = std::fflush(gStream) == 0 && !std::ferror(gStream);
    const bool closed = std::fclose(gStream) == 0;
    gStream = nullptr;
    return written && closed;
}

void VComplain(const std::string& message) { std::fprintf(stderr, "postencode-host: %s\n", message.c_str()); }

}  // namespace Marigold::Cli
