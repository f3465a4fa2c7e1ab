// Keeps the host's own output apart from the module's. The module (its cipher) prints
// diagnostic lines on the process's standard output; the host's output must stay clean
// enough to parse (`show --json`). So the host keeps a copy of the original standard
// output for itself and points descriptor 1 elsewhere before the module is loaded.
#pragma once

#include <cstdio>
#include <string>

namespace Marigold::Cli {

class VOutput {
public:
    // Saves the original standard output and points descriptor 1 at standard error (the
    // module's lines wanted: --verbose twice) or at /dev/null. Until then Stream() is the
    // process's stdout.
    static void Divert(bool toStandardError);
    // Where the host writes its own output.
    static std::FILE* Stream();
    // Flushes and closes the host's output; false when it could not be written (a full disk, a
    // closed pipe), which the caller reports.
    static bool Finish();
};

// One line on standard error, prefixed with the program's name.
void VComplain(const std::string& message);

}  // namespace Marigold::Cli
