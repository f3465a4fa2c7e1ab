// The micro-benchmarks' main: Google Benchmark's, with two things settled first.
//  - The cipher prints its diagnostic lines on standard output at every call. They go to
//    /dev/null here, and the table goes to the standard output the program was given.
//  - The cipher's passphrase is a fixed test GUID, so that a run never reads or creates
//    the user's key file.
#include <benchmark/benchmark.h>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>

#include "FTP/cipher/VPassphrase.h"

int main(int argc, char** argv) {
    Marigold::SetPassphraseForTesting("6B1D2C3E-8F4A-4E21-9C7D-0A1B2C3D4E5F");

    std::fflush(stdout);
    const int tableDescriptor = dup(STDOUT_FILENO);
    const int nullDescriptor = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (tableDescriptor < 0 || nullDescriptor < 0 || dup2(nullDescriptor, STDOUT_FILENO) < 0) {
        std::perror("ftp_microbench: standard output");
        return 2;
    }
    close(nullDescriptor);
    __gnu_cxx::stdio_filebuf<char> tableBuffer(tableDescriptor, std::ios::out);
    std::ostream table(&tableBuffer);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&table);
    reporter.SetErrorStream(&table);  // the context lines, before the table
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    table.flush();
    return 0;
}
