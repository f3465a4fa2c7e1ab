// bench-timed REPORT COMMAND [ARGUMENT...]
//
// Runs the command, then writes one line to REPORT: its wall time in seconds, its CPU time
// (user and system) in seconds and its peak resident set size in KiB
// ("0.812345 0.534567 15320"). Exits with the command's status, or 128 plus
// the signal that ended it. Both tools of a benchmark run under this same wrapper, so the
// cost of starting a process weighs on each alike.
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

double Seconds(const timespec& from, const timespec& to) {
    return static_cast<double>(to.tv_sec - from.tv_sec) + static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e9;
}

double Seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench-timed REPORT COMMAND [ARGUMENT...]\n");
        return 2;
    }
    const char* reportPath = argv[1];

    timespec started{};
    clock_gettime(CLOCK_MONOTONIC, &started);
    const pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "bench-timed: fork: %s\n", std::strerror(errno));
        return 2;
    }
    if (child == 0) {
        execvp(argv[2], argv + 2);
        std::fprintf(stderr, "bench-timed: %s: %s\n", argv[2], std::strerror(errno));
        _exit(127);
    }

    int status = 0;
    rusage usage{};
    pid_t waited;
    do {
        waited = wait4(child, &status, 0, &usage);
    } while (waited < 0 && errno == EINTR);
    timespec ended{};
    clock_gettime(CLOCK_MONOTONIC, &ended);
    if (waited < 0) {
        std::fprintf(stderr, "bench-timed: wait: %s\n", std::strerror(errno));
        return 2;
    }

    std::FILE* report = std::fopen(reportPath, "w");
    if (report == nullptr) {
        std::fprintf(stderr, "bench-timed: %s: %s\n", reportPath, std::strerror(errno));
        return 2;
    }
    // ru_maxrss is in KiB on Linux.
    std::fprintf(report, "%.6f %.6f %ld\n", Seconds(started, ended), Seconds(usage.ru_utime) + Seconds(usage.ru_stime),
                 usage.ru_maxrss);
    std::fclose(report);

    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 2;
}
