#!/usr/bin/env bash
# Everything a fresh machine needs to pass the tests: packages, the sanitizer builds, and
# every test (a real FTP server included), then the tests under ThreadSanitizer, then the
# fuzz targets for a bounded time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"

jobs=$(nproc)
"$top/scripts/build.sh" asan
ctest --test-dir "$top/build/asan" --output-on-failure -j"$jobs" --timeout 900

# Under ThreadSanitizer: every unit test, and the tests elsewhere whose names speak of
# concurrency (they are the ones written to race against a running transfer).
"$top/scripts/build.sh" tsan
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
ctest --test-dir "$top/build/tsan" --output-on-failure -j"$jobs" --timeout 900 -L unit
ctest --test-dir "$top/build/tsan" --output-on-failure -j"$jobs" --timeout 900 -LE unit -R 'Concurren'

if [ -x "$top/scripts/fuzz.sh" ]; then
  "$top/scripts/fuzz.sh" "${FUZZ_SECONDS:-30}"
fi
