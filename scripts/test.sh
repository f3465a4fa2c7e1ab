#!/usr/bin/env bash
# Everything a fresh machine needs to pass the tests: packages, the sanitizer builds, and
# every test (a real FTP server included), then the concurrency tests under ThreadSanitizer.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"

jobs=$(nproc)
"$top/scripts/build.sh" asan
ctest --test-dir "$top/build/asan" --output-on-failure -j"$jobs" --timeout 600

"$top/scripts/build.sh" tsan
# Tests whose names speak of concurrency are the ones written to race.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir "$top/build/tsan" --output-on-failure -j"$jobs" --timeout 600 -R 'Concurren'
