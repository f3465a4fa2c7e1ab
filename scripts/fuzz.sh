#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build/fuzz, and runs each of them for a bounded time,
# side by side. A crash, a sanitizer report, a failed check or a hang in any of them fails
# the run; the input that did it is kept under build/fuzz/artifacts/<target>/.
#
#   scripts/fuzz.sh [seconds]     seconds per target, default 30
#
# Each target starts from its seed corpus, tests/fuzz/corpus/<target>/ (read only), and
# from what earlier runs on this machine found (build/fuzz/corpus/<target>/). An input that
# found a bug belongs in the seed corpus, so that every later run tries it first.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "usage: scripts/fuzz.sh [seconds]" >&2; exit 2; }
build=$top/build/fuzz
# The targets as tests/fuzz/FuzzTargets.cmake declares them, without their fuzz_ prefix.
mapfile -t targets < <(sed -n 's/^ftp_fuzz_target(fuzz_\([A-Za-z0-9_]*\) .*/\1/p' "$top/tests/fuzz/FuzzTargets.cmake")
[ "${#targets[@]}" -gt 0 ] || { echo "fuzz.sh: no target found in tests/fuzz/FuzzTargets.cmake" >&2; exit 1; }

command -v clang++ >/dev/null || { echo "scripts/fuzz.sh: clang++ is missing (scripts/setup.sh installs it)" >&2; exit 2; }

# The fuzz preset: every library is compiled with the fuzzer's coverage instrumentation and
# the sanitizers; the targets link libFuzzer itself. The project's own tests are not part
# of this build.
"$top/scripts/build.sh" fuzz

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

pids=()
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target" "$build/artifacts/$target" "$build/logs"
  # stdout is closed in the target (-close_fd_mask=1): the cipher prints a diagnostic line
  # for every step of every call.
  "$build/bin/fuzz_$target" -max_total_time="$seconds" -timeout=10 -close_fd_mask=1 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target/" \
    "$build/corpus/$target" "$top/tests/fuzz/corpus/$target" >"$build/logs/$target.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$target.log" | tail -n 1)
  if ((status == 0)); then
    echo "fuzz_$target: ${runs:-?} inputs in ${seconds} s, no failure"
  else
    failed=1
    echo "fuzz_$target: FAILED (exit status $status); the log ends with:" >&2
    tail -n 40 "$build/logs/$target.log" | sed 's/^/  /' >&2
    ls "$build/artifacts/$target/" | sed "s|^|  kept: $build/artifacts/$target/|" >&2
  fi
done
exit "$failed"
