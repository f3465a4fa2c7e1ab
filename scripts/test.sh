#!/usr/bin/env bash
# Everything a fresh machine needs to pass the tests: packages, the sanitizer builds, and
# every test (a real FTP server included): first under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the fuzz targets for a bounded time, then the whole
# suite again under ThreadSanitizer.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"

jobs=${FTP_JOBS:-$(nproc)}  # FTP_JOBS caps it on a shared machine
"$top/scripts/build.sh" asan
ctest --test-dir "$top/build/asan" --output-on-failure -j"$jobs" --timeout 900

if [ -x "$top/scripts/fuzz.sh" ]; then
  "$top/scripts/fuzz.sh" "${FUZZ_SECONDS:-30}"
fi

# The 5 GiB upload measures memory, not threads; under ThreadSanitizer it would only be slow.
"$top/scripts/build.sh" tsan
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir "$top/build/tsan" --output-on-failure -j"$jobs" --timeout 900 -E 'SparseFiveGiB'
