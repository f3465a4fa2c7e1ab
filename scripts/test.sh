#!/usr/bin/env bash
# Every test a fresh machine can run: the packages (scripts/setup.sh --tests, what the tests
# need beyond the build: GoogleTest, clang, mingw-w64, wine, ...), the FTP servers the tests
# start (scripts/test-servers.sh unpacks them and installs none), the layout of the C++
# sources (scripts/check_format.sh), the message catalogues against the sources
# (scripts/catalogues.py check), then the whole suite (real FTP servers included) built
# with AddressSanitizer and UndefinedBehaviorSanitizer, the fuzz targets for a bounded time,
# the whole suite again built with ThreadSanitizer, and last the Windows build (mingw-w64)
# with its suite under wine, against the same FTP test servers on the Linux side.
#
#   scripts/test.sh              one line per suite while it runs; at the end the skipped
#                                tests with their reasons, the failed tests, where the full
#                                log is, and one last line "N passed, N failed"
#   VERBOSE=1 scripts/test.sh    everything as it happens, as well
#
# Environment: FUZZ_SECONDS (per fuzz target, default 30), FTP_JOBS (parallel builds and
# tests, default: the number of processors).
# Exit status: 0 when every suite ran and nothing failed, 1 otherwise.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
logs=$top/build/test-logs
rm -rf "$logs"
mkdir -p "$logs"
log=$logs/test.log
: >"$log"
verbose=${VERBOSE:-0}
jobs=${FTP_JOBS:-$(nproc)}  # FTP_JOBS caps it on a shared machine
passed=0
failed=0
notes=()

# Runs a command with its output in the log, and on the terminal too with VERBOSE=1.
step() {
  printf '\n### %s\n' "$*" >>"$log"
  if [ "$verbose" = 1 ]; then
    "$@" 2>&1 | tee -a "$log"
    return "${PIPESTATUS[0]}"
  fi
  "$@" >>"$log" 2>&1
}

report() {  # suite, what happened
  printf '%-8s %s\n' "$1" "$2"
  [ "$verbose" = 1 ] && printf '%-8s %s\n' "$1" "$2" >>"$log"
  return 0
}

fail() {  # suite, what failed
  failed=$((failed + 1))
  notes+=("FAILED  $1: $2")
}

build_seconds=0
build() {  # variant
  local started=$SECONDS
  step "$top/scripts/build.sh" "$1"
  local status=$?
  build_seconds=$((SECONDS - started))
  if ((status != 0)); then
    report "$1" "the build FAILED ($((SECONDS - started)) s)"
    fail "$1" "the build (its errors are in the log)"
    return 1
  fi
}

# One ctest run: suite, build folder, optionally a label of tests not to run there with the
# reason, which the summary shows for each of them, and optionally "again": a few failed
# tests are run once more, alone, and one that then passes counts as passed but is listed
# as FLAKY with its first failure. Only the round under wine asks for it: there a test now
# and then fails for the emulator's sake (its processes, sockets and registry are wine's).
suite() {
  local name=$1 folder=$2 exclude=${3:-} reason=${4:-} again=${5:-}
  local started=$SECONDS status=0
  local junit=$logs/$name.xml
  local arguments=(--test-dir "$folder" --output-on-failure -j"$jobs" --timeout 900 --output-junit "$junit")
  [ -n "$exclude" ] && arguments+=(-LE "^$exclude\$")
  step ctest "${arguments[@]}" || status=$?
  if [ ! -s "$junit" ]; then
    report "$name" "ctest FAILED (exit status $status, no results)"
    fail "$name" "ctest could not run the suite (exit status $status)"
    return
  fi
  local counts suite_passed suite_failed suite_skipped note lines
  { read -r counts; mapfile -t lines; } < <("$top/scripts/test_summary.py" "$name" "$junit" "$logs/failed")
  read -r suite_passed suite_failed suite_skipped <<<"$counts"
  local -A passed_again=()
  local flaky=0
  if [ "$again" = again ] && ((suite_failed > 0 && suite_failed <= 3)); then
    step ctest --test-dir "$folder" --rerun-failed --output-on-failure -j1 --timeout 900 \
      --output-junit "$logs/$name-again.xml"
    while read -r note; do passed_again["${note#passed }"]=1; done \
      < <("$top/scripts/test_summary.py" --passed "$logs/$name-again.xml" 2>/dev/null)
  fi
  for note in "${lines[@]}"; do
    case $note in
      "skipped "*) notes+=("skipped $name ${note#skipped }") ;;
      "failed "*)
        if [ -n "${passed_again[${note#failed }]:-}" ]; then
          notes+=("FLAKY   $name ${note#failed }: failed, then passed when run again alone; its first output is in $logs/failed/")
          suite_failed=$((suite_failed - 1))
          suite_passed=$((suite_passed + 1))
          flaky=$((flaky + 1))
        else
          notes+=("FAILED  $name ${note#failed }: its output is in $logs/failed/")
        fi
        ;;
      "why "*) notes+=("        | ${note#why }") ;;
    esac
  done
  if [ -n "$exclude" ]; then
    while read -r note; do
      notes+=("skipped $name $note: not run here, $reason")
      suite_skipped=$((suite_skipped + 1))
    done < <(ctest --test-dir "$folder" -N -L "^$exclude\$" -FA ".*" | sed -n 's/^ *Test *#[0-9]*: //p')
  fi
  passed=$((passed + suite_passed))
  failed=$((failed + suite_failed))
  if ((status != 0 && suite_failed == 0 && flaky == 0)); then
    fail "$name" "ctest exited with status $status"
  fi
  local flaky_text=""
  ((flaky)) && flaky_text=" ($flaky of the passed only when run again: FLAKY below)"
  report "$name" "$((suite_passed + suite_failed + suite_skipped)) tests: $suite_passed passed, $suite_failed failed, $suite_skipped skipped$flaky_text (build $build_seconds s, tests $((SECONDS - started)) s)"
}

fuzz() {
  local started=$SECONDS status=0 out=$logs/fuzz.out
  if [ "$verbose" = 1 ]; then
    "$top/scripts/fuzz.sh" "${FUZZ_SECONDS:-30}" 2>&1 | tee -a "$log" "$out"
    status=${PIPESTATUS[0]}
  else
    "$top/scripts/fuzz.sh" "${FUZZ_SECONDS:-30}" >"$out" 2>&1 || status=$?
    cat "$out" >>"$log"
  fi
  local ok bad
  ok=$(grep -c '^fuzz_.*, no failure$' "$out")
  bad=$(grep -c '^fuzz_.*: FAILED' "$out")
  passed=$((passed + ok))
  failed=$((failed + bad))
  while read -r note; do notes+=("FAILED  fuzz ${note%%:*}: its input is kept under build/fuzz/artifacts/"); done \
    < <(grep '^fuzz_.*: FAILED' "$out")
  if ((status != 0 && bad == 0)); then
    fail fuzz "scripts/fuzz.sh exited with status $status (the build?)"
  fi
  report fuzz "$((ok + bad)) targets: $ok passed, $bad failed, ${FUZZ_SECONDS:-30} s each (with the build $((SECONDS - started)) s)"
}

# The layout of every C++ source (.clang-format), before anything is built: one test.
format_check() {
  local started=$SECONDS out=$logs/format.out
  if "$top/scripts/check_format.sh" >"$out" 2>&1; then
    passed=$((passed + 1))
    report format "the sources are formatted ($((SECONDS - started)) s)"
  else
    failed=$((failed + 1))
    notes+=("FAILED  format: $(tail -n 1 "$out")")
    while read -r note; do notes+=("        | $note"); done < <(grep '^not formatted: ' "$out" | head -n 10)
    report format "sources not formatted: FAILED ($((SECONDS - started)) s)"
  fi
  cat "$out" >>"$log"
}

# The message catalogues against the sources (scripts/catalogues.py check), before anything
# is built: one test. Its lines name each entry to mend and the command that updates them.
catalogue_check() {
  local started=$SECONDS out=$logs/catalogues.out
  if "$top/scripts/catalogues.py" check >"$out" 2>&1; then
    passed=$((passed + 1))
    report catalog "every catalogue translates every text ($((SECONDS - started)) s)"
  else
    failed=$((failed + 1))
    notes+=("FAILED  catalogues: $(tail -n 1 "$out")")
    while read -r note; do notes+=("        | $note"); done < <(head -n -1 "$out" | head -n 20)
    report catalog "catalogues out of date with the sources: FAILED ($((SECONDS - started)) s)"
  fi
  cat "$out" >>"$log"
}

# The packages of the build and of the tests, then the FTP servers the tests start,
# unpacked (never installed) into build/test-servers, where the test builds look for them.
if ! step "$top/scripts/setup.sh" --tests; then
  report setup "installing the packages FAILED"
  fail setup "scripts/setup.sh --tests (see the log)"
elif ! step "$top/scripts/test-servers.sh" "$top/build/test-servers"; then
  report setup "unpacking the FTP test servers FAILED"
  fail setup "scripts/test-servers.sh (see the log)"
else
  format_check
  catalogue_check
  if build asan; then
    suite asan "$top/build/asan" ""
  fi
  fuzz
  # The 5 GiB upload (label "memory", the folder tests/integration/memory) measures memory,
  # not threads; under ThreadSanitizer it would only be slow.
  if build tsan; then
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      suite tsan "$top/build/tsan" memory "it measures the memory of a 5 GiB upload, not threads"
  fi
  if build windows; then
    suite windows "$top/build/windows" "" "" again
  fi
fi

for note in "${notes[@]}"; do printf '%s\n' "$note"; done
echo "full log: $log"
echo "$passed passed, $failed failed"
((failed == 0))
