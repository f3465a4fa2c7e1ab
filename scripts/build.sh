#!/usr/bin/env bash
# Configures and builds one variant of CMakePresets.json into build/<variant>: release (the
# demo's and the one to install), asan (the test build, AddressSanitizer and
# UndefinedBehaviorSanitizer), tsan (ThreadSanitizer), fuzz (the libFuzzer targets, clang),
# bench (the benchmarks) or windows (64-bit Windows with mingw-w64, its tests run under wine).
#
#   scripts/build.sh [variant]      default: release
#
# Environment: FTP_JOBS, parallel compile jobs (default: the number of processors).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
variant=${1:-release}
case "$variant" in
  release|asan|tsan|fuzz|bench|windows) ;;
  *) echo "scripts/build.sh: unknown variant: $variant (release, asan, tsan, fuzz, bench or windows)" >&2; exit 2 ;;
esac
jobs=${FTP_JOBS:-$(nproc)}  # FTP_JOBS caps it on a shared machine
cd "$top"
cmake --preset "$variant" >/dev/null
cmake --build --preset "$variant" -j"$jobs"
