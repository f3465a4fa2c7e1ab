// What the fuzz targets share: a passphrase of their own, and a check that ends the run
// with a message when a property of the code under test does not hold (libFuzzer keeps the
// input that made it fail).
#pragma once

#include <cstdio>
#include <cstdlib>

#include "FTP/cipher/VPassphrase.h"

namespace Marigold::Testing {

// A fixed test passphrase, so that no run reads or creates the user's key file.
inline void UseTestPassphrase() { Marigold::SetPassphraseForTesting("3C0F1E2D-5A4B-7869-9687-B4C3D2E1F0A5"); }

[[noreturn]] inline void FuzzCheckFailed(const char* file, int line, const char* what) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

}  // namespace Marigold::Testing

#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::Marigold::Testing::FuzzCheckFailed(__FILE__, __LINE__, #condition))
