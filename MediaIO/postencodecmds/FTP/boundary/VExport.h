// What the module's exported declarations spell differently per platform: the export
// macro and the width of the custom data record's length parameters. This is the only
// header that names a compiler's attribute.
#pragma once

#include <cstdint>

#if defined(_WIN32)
// The module's own build exports; a host that links the module imports; the unit tests,
// which link the module's objects into themselves, do neither.
#if defined(FTP_POSTENCODE_BUILD)
#define FTP_POSTENCODE_API __declspec(dllexport)
#elif defined(FTP_POSTENCODE_STATIC)
#define FTP_POSTENCODE_API
#else
#define FTP_POSTENCODE_API __declspec(dllimport)
#endif
#else
// Everything else stays hidden (the module is compiled with hidden visibility and linked
// with a version script).
#define FTP_POSTENCODE_API __attribute__((visibility("default")))
#endif

namespace Marigold {

// The custom data record's lengths are "unsigned long" as the host declares them, 32 bits
// on Windows; a 32-bit type of the same width everywhere else, where unsigned long has 64.
#if defined(_WIN32)
using VCustomDataLength = unsigned long;
#else
using VCustomDataLength = std::uint32_t;
#endif
static_assert(sizeof(VCustomDataLength) == 4, "the record's lengths are 32 bits wide");

}  // namespace Marigold
