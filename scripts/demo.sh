#!/usr/bin/env bash
# The main job, from a fresh machine: install the packages, build, then play an encoding
# host's part against a real FTP server on 127.0.0.1. Configure the FTP command, test the
# connection, upload freshly "encoded" files, check what arrived byte for byte, keep the
# settings as a preset and bring them back into an empty store.
#
# Nothing is left behind: the server, its files, the stores and the key file live in one
# temporary directory that goes away at the end, and the server is stopped by its PID.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
python=/usr/bin/python3  # Debian's, the one python3-pyftpdlib installs into

say() { printf '\n== %s\n' "$*"; }
run() {  # shows a host command as typed (the password never is), then runs it
  printf '$ postencode-host %s\n' "$*"
  "$host" "$@"
}

work=$(mktemp -d "${TMPDIR:-/tmp}/postencode-demo.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  cd /
  rm -rf "$work"
}
trap cleanup EXIT

say "Set-up: Debian packages and a release build (log: build/release-demo.log)"
echo "checking the Debian packages the build needs (scripts/setup.sh)"
"$top/scripts/setup.sh"
mkdir -p "$top/build"
echo "building the release variant into build/release (scripts/build.sh release):"
# One line per finished part of the build instead of a silent wait; the compiler's own
# lines go to the log.
if ! "$top/scripts/build.sh" release 2>&1 | tee "$top/build/release-demo.log" |
    sed -nu 's/^\[ *\([0-9]*\)%\] Built target \(.*\)/  [\1%] built \2/p'; then
  tail -40 "$top/build/release-demo.log"
  echo "the build failed; the whole log is in build/release-demo.log" >&2
  exit 1
fi
host="$top/build/release/bin/postencode-host"
echo "built $("$host" --version) and its module in build/release"

# The cipher's key file and the host's default store would go to ~/.config; here they
# go to the temporary directory.
export XDG_CONFIG_HOME="$work/config"
cd "$work"  # short relative names in what the demo shows
store=store
restored=restored-store

say "An FTP server on 127.0.0.1 (pyftpdlib), with a temporary root and a random password"
root=ftp-root
mkdir -p "$root/incoming"
user=encoder
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
FTP_DEMO_PASSWORD="$password" "$python" "$top/tests/fixtures/ftp_server.py" --root "$work/$root" --user "$user" \
  --password-env FTP_DEMO_PASSWORD \
  --log "$work/ftp.log" --port-file "$work/ftp.port" >/dev/null &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$work/ftp.port" ] && break
  kill -0 "$server_pid" 2>/dev/null || { echo "the FTP server did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/ftp.port" ] || { echo "the FTP server did not start in time" >&2; exit 1; }
port=$(awk '{print $2}' "$work/ftp.port")
echo "listening on 127.0.0.1:$port (PID $server_pid), user $user, files land in incoming/"
echo "working in $work"

say "The encoder's output: three files, one of several MiB"
out=encoded
mkdir -p "$out"
head -c $((6 * 1024 * 1024 + 123)) /dev/urandom >"$out/episode-01.mp4"
head -c 40000 /dev/urandom >"$out/episode-01-poster.jpg"
printf '1\n00:00:01,000 --> 00:00:04,000\nHello from the encoder.\n' >"$out/episode-01.srt"
for f in "$out"/*; do printf '  %-24s %9d bytes\n' "$(basename "$f")" "$(stat -c %s "$f")"; done

say "set: the FTP settings, the password through standard input"
printf '%s\n' "$password" | run --store "$store" set server=127.0.0.1 port="$port" dir=incoming \
  user="$user" retries=2 --password-stdin

say "show: what the property sheet holds now (the password and its copy stay masked)"
run --store "$store" show

say "test: the Test button uploads a small file and deletes it again"
run --store "$store" test

say "upload: after the encode, the host hands the command its output files"
# On a terminal a progress line runs on standard error while a file is sent; then one
# line per file and a summary.
run --store "$store" upload "$out/episode-01.mp4" "$out/episode-01-poster.jpg" "$out/episode-01.srt"

say "What arrived on the server"
status=0
for f in "$out"/*; do
  name=$(basename "$f")
  remote="$root/incoming/$name"
  if [ -f "$remote" ] && cmp -s "$f" "$remote"; then
    verdict="byte for byte identical"
  else
    verdict="DIFFERENT"
    status=1
  fi
  printf '  incoming/%-24s %9d bytes  %s\n' "$name" "$(stat -c %s "$remote" 2>/dev/null || echo 0)" "$verdict"
done
leftover=$(find "$root" -name 'TUQFTPTestFile.text' | wc -l)
case $leftover in
  0) echo "  (the connection test left no test file behind)" ;;
  1) echo "  (the connection test left 1 test file behind)" ;;
  *) echo "  (the connection test left $leftover test files behind)" ;;
esac

say "preset save: what an encoding preset keeps, sealed under the passphrase (never the clear password)"
preset=ftp-preset.json
run --store "$store" preset save "$preset"
"$python" -c '
import json, sys
for key, value in json.load(open(sys.argv[1])).items():
    shown = value if not isinstance(value, str) else value[:28] + ("..." if len(value) > 28 else "")
    print("  %s: %s" % (key, json.dumps(shown)))' "$preset"
if grep -qF "$password" "$preset" "$store"/*; then
  echo "  the clear password is in the preset or the store!"
  status=1
fi

say "preset load into an empty store: the fields come back"
run --store "$restored" preset load "$preset"
run --store "$restored" show
run --store "$restored" test

say "Stopping the FTP server (PID $server_pid)"
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=""
if [ "$status" -eq 0 ]; then echo "done: every file arrived intact"; else echo "done, with differences" >&2; fi
exit "$status"
