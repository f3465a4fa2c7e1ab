#!/usr/bin/env bash
# Times the FTP module's uploads (through postencode-host upload) against the curl command
# line on the same files, the same server and in the same run, then runs the
# micro-benchmarks of the cipher's stored text and the settings block.
#
#   bench/run.sh [--reps N] [--no-build]
#
# The server is Debian's vsftpd, started here on 127.0.0.1 with a free port, a
# configuration file of its own and a temporary root that takes anonymous uploads; it is a
# C server, so that the figures are the clients' and not the server's. The two tools run
# alternately, the same number of times, and each case prints both medians, their ratio
# and the module's peak resident set size beside the targets, and the ratio of the CPU
# times as a steadier second view.
#
# Exit status: 0 when every upload arrived whole, whatever the ratios; 1 when an upload
# failed; 2 when the benchmark could not be set up.
#
# Environment: BENCH_REPS (repetitions, default 7), BENCH_HOST_OPTIONS (options put before
# the module's upload command: "--quiet" runs it without the transfer-events service, as on a
# host that does not offer one), BENCH_TMPDIR (where the files and the
# server's root go; by default /dev/shm when it has room, so that the disk does not time
# itself), FTP_RELEASE_DIR and FTP_BENCH_DIR (build directories, default build/release and
# build/bench).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
reps=${BENCH_REPS:-7}
build=1
while (($#)); do
  case "$1" in
    --reps) reps=${2:?--reps needs a number}; shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench/run.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done
[[ "$reps" =~ ^[1-9][0-9]*$ ]] || { echo "bench/run.sh: --reps takes a positive number" >&2; exit 2; }

release_dir=${FTP_RELEASE_DIR:-$top/build/release}
bench_dir=${FTP_BENCH_DIR:-$top/build/bench}

if ((build)); then
  "$top/scripts/setup.sh"
  "$top/scripts/build.sh" release
  "$top/scripts/build.sh" bench
fi
host=$release_dir/bin/postencode-host
timed=$bench_dir/bin/bench-timed
micro=$bench_dir/bin/ftp_microbench
for program in "$host" "$timed" "$micro"; do
  [ -x "$program" ] || { echo "bench/run.sh: $program is missing (run without --no-build)" >&2; exit 2; }
done
vsftpd=$(command -v vsftpd || echo /usr/sbin/vsftpd)
[ -x "$vsftpd" ] || { echo "bench/run.sh: vsftpd is not installed" >&2; exit 2; }
command -v curl >/dev/null || { echo "bench/run.sh: curl is not installed" >&2; exit 2; }
# vsftpd's anonymous login chroots into its root and then becomes the 'ftp' user.
[ "$(id -u)" -eq 0 ] || { echo "bench/run.sh: run as root: vsftpd needs it for the anonymous login" >&2; exit 2; }
id ftp >/dev/null 2>&1 || { echo "bench/run.sh: the 'ftp' user (made by Debian's vsftpd package) is missing" >&2; exit 2; }

big_bytes=$((1024 * 1024 * 1024))
need_kib=$(((2 * big_bytes + 512 * 1024 * 1024) / 1024))  # the big file, its upload, the rest
if [ -n "${BENCH_TMPDIR:-}" ]; then
  base=$BENCH_TMPDIR
elif [ -d /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -ge "$need_kib" ]; then
  base=/dev/shm
else
  base=${TMPDIR:-/tmp}
fi

work=$(mktemp -d "$base/ftp-bench.XXXXXX")
vsftpd_pid=""
cleanup() {
  if [ -n "$vsftpd_pid" ]; then
    # Sessions still open (an interrupted run) are the listener's children: they go by
    # their PIDs, then the listener.
    local sessions
    sessions=$(ps -o pid= --ppid "$vsftpd_pid" 2>/dev/null || true)
    kill "$vsftpd_pid" 2>/dev/null || true
    for session in $sessions; do kill "$session" 2>/dev/null || true; done
    wait "$vsftpd_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- files ------------------------------------------------------------------------------
echo "preparing files in $work ..."
mkdir -p "$work/src/big" "$work/src/mid" "$work/src/small" "$work/src/tree" "$work/root/up" "$work/empty" \
         "$work/store" "$work/config"
head -c "$big_bytes" /dev/urandom >"$work/src/big/big.bin"
head -c $((200 * 1024 * 1024)) /dev/urandom | (cd "$work/src/mid" && split -b 1048576 -d -a 3 - m)
head -c $((1000 * 4096)) /dev/urandom | (cd "$work/src/small" && split -b 4096 -d -a 4 - s)
# A folder of 1,000 files of 4 KiB, three levels deep: 10 directories of 10 of 10 files.
for a in $(seq 0 9); do
  for b in $(seq 0 9); do
    mkdir -p "$work/src/tree/folder/d$a/e$b"
    head -c $((10 * 4096)) /dev/urandom | (cd "$work/src/tree/folder/d$a/e$b" && split -b 4096 -d -a 1 - f)
  done
done

# --- server -----------------------------------------------------------------------------
# The anonymous root must not be writable by the anonymous user; its up/ is.
chmod 755 "$work/root" "$work/empty"
chown ftp "$work/root/up"
upload_dir=$work/root/up

start_vsftpd() {  # port; true when vsftpd listens on it
  local port=$1
  cat >"$work/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
# Containers refuse the system calls of the sandbox and the namespaces of the isolation.
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$work/root
write_enable=YES
anon_upload_enable=YES
anon_other_write_enable=YES
anon_umask=022
local_enable=NO
secure_chroot_dir=$work/empty
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port=$((port + 1))
pasv_max_port=$((port + 1000))
connect_from_port_20=NO
xferlog_enable=NO
dirmessage_enable=NO
max_clients=0
max_per_ip=0
EOF
  "$vsftpd" "$work/vsftpd.conf" >"$work/vsftpd.log" 2>&1 &
  vsftpd_pid=$!
  for _ in $(seq 100); do
    if ! kill -0 "$vsftpd_pid" 2>/dev/null; then
      wait "$vsftpd_pid" 2>/dev/null || true
      vsftpd_pid=""
      return 1
    fi
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

# Control ports and their passive ranges stay below the kernel's ephemeral ports, which
# the clients' own sockets take.
port=""
for _ in $(seq 20); do
  candidate=$((10000 + RANDOM % 20000))
  if start_vsftpd "$candidate"; then port=$candidate; break; fi
done
if [ -z "$port" ]; then
  echo "bench/run.sh: vsftpd did not start:" >&2
  cat "$work/vsftpd.log" >&2
  exit 2
fi

# --- the module's settings ----------------------------------------------------------------
# A passphrase of this run and a configuration directory of its own: nothing of the user's
# is read or written.
export XDG_CONFIG_HOME=$work/config
FTP_POSTENCODE_PASSPHRASE=$(tr '[:lower:]' '[:upper:]' </proc/sys/kernel/random/uuid)
export FTP_POSTENCODE_PASSPHRASE
store=$work/store
if ! "$host" --store "$store" set server=127.0.0.1 port="$port" user=anonymous dir=up retries=0 \
     --password-stdin <<<"bench@localhost" >/dev/null; then
  echo "bench/run.sh: postencode-host set failed" >&2
  exit 2
fi

# --- runs -----------------------------------------------------------------------------------
failed=0
last_wall=""
last_cpu=""
last_rss=""

clear_server() { find "$upload_dir" -mindepth 1 -delete; }

# tool source_dir whole|sizes names...: one timed upload, then the check that every file
# arrived (byte for byte when asked, by size otherwise). Sets last_wall, last_cpu and
# last_rss.
run_once() {
  local tool=$1 source=$2 check=$3
  shift 3
  local status=0
  clear_server
  if [ "$tool" = module ]; then
    local paths=()
    for name in "$@"; do paths+=("$source/$name"); done
    # shellcheck disable=SC2086  # the options are words
    "$timed" "$work/report" "$host" --store "$store" ${BENCH_HOST_OPTIONS:-} upload "${paths[@]}" >/dev/null \
      2>"$work/tool.log" || status=$?
  elif [ "$check" = tree ]; then
    # curl uploads a tree over one connection as one -T and URL pair a file, making the
    # directories it needs; the pairs come from a config file.
    (cd "$source" && "$timed" "$work/report" curl --silent --show-error --ftp-create-dirs \
       --config "$work/tree.curl" >/dev/null 2>"$work/tool.log") || status=$?
  else
    local glob
    glob=$(IFS=,; echo "{$*}")
    (cd "$source" && "$timed" "$work/report" curl --silent --show-error -T "$glob" \
       "ftp://127.0.0.1:$port/up/" >/dev/null 2>"$work/tool.log") || status=$?
  fi
  if ((status != 0)); then
    echo "  $tool: the upload failed (exit status $status):" >&2
    sed 's/^/    /' "$work/tool.log" >&2
    return 1
  fi
  if [ "$check" = tree ]; then
    for name in "$@"; do
      if ! diff -r -q "$source/$name" "$upload_dir/$name" >"$work/diff.log" 2>&1; then
        echo "  $tool: $name did not arrive whole:" >&2
        sed 's/^/    /' "$work/diff.log" | head -n 5 >&2
        return 1
      fi
    done
    read -r last_wall last_cpu last_rss <"$work/report"
    return 0
  fi
  for name in "$@"; do
    if [ ! -f "$upload_dir/$name" ] ||
       [ "$(stat -c %s "$upload_dir/$name")" != "$(stat -c %s "$source/$name")" ] ||
       { [ "$check" = whole ] && ! cmp -s "$upload_dir/$name" "$source/$name"; }; then
      echo "  $tool: $name did not arrive whole" >&2
      return 1
    fi
  done
  read -r last_wall last_cpu last_rss <"$work/report"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
maximum() { sort -g | tail -n 1; }

table=()
case_failed() {  # label
  failed=1
  table+=("$(printf '%-14s upload failed' "$1")")
  clear_server
}
# label target_ratio source_dir [tree]: runs the case and adds its line to the table. A
# tree case uploads each folder of source_dir with its tree and compares the whole tree.
run_case() {
  local label=$1 target=$2 source=$3 mode=${4:-files}
  local names whole=whole sizes=sizes
  mapfile -t names < <(cd "$source" && ls)
  if [ "$mode" = tree ]; then whole=tree; sizes=tree; fi
  echo "$label: ${#names[@]} file(s), $reps repetitions ..."
  local module_walls=() curl_walls=() module_cpus=() curl_cpus=() module_rss=() curl_rss=()
  # A run of each first that checks every byte, untimed; it also warms the server.
  run_once module "$source" "$whole" "${names[@]}" && run_once curl "$source" "$whole" "${names[@]}" ||
    { case_failed "$label"; return; }
  local rep order
  for ((rep = 1; rep <= reps; rep++)); do
    # Alternate which tool goes first, so that neither always follows the other.
    if ((rep % 2)); then order="module curl"; else order="curl module"; fi
    for tool in $order; do
      run_once "$tool" "$source" "$sizes" "${names[@]}" || { case_failed "$label"; return; }
      if [ "$tool" = module ]; then
        module_walls+=("$last_wall"); module_cpus+=("$last_cpu"); module_rss+=("$last_rss")
      else
        curl_walls+=("$last_wall"); curl_cpus+=("$last_cpu"); curl_rss+=("$last_rss")
      fi
    done
  done
  # Every run's time, so that the spread behind each median can be seen.
  echo "  module: ${module_walls[*]}"
  echo "  curl:   ${curl_walls[*]}"
  local module_median curl_median module_cpu curl_cpu module_peak curl_peak
  module_median=$(printf '%s\n' "${module_walls[@]}" | median)
  curl_median=$(printf '%s\n' "${curl_walls[@]}" | median)
  module_cpu=$(printf '%s\n' "${module_cpus[@]}" | median)
  curl_cpu=$(printf '%s\n' "${curl_cpus[@]}" | median)
  module_peak=$(printf '%s\n' "${module_rss[@]}" | maximum)
  curl_peak=$(printf '%s\n' "${curl_rss[@]}" | maximum)
  table+=("$(awk -v l="$label" -v m="$module_median" -v c="$curl_median" -v t="$target" \
                 -v mc="$module_cpu" -v cc="$curl_cpu" -v mr="$module_peak" -v cr="$curl_peak" 'BEGIN {
      r = m / c
      printf "%-14s %9.3f %9.3f %7.3f  <= %.2f %-6s %9.3f %8.1f MiB  < 64 MiB %-6s %8.1f MiB",
             l, m, c, r, t, (r <= t ? "ok" : "MISSED"), (cc > 0 ? mc / cc : 0),
             mr / 1024, (mr < 64 * 1024 ? "ok" : "MISSED"), cr / 1024
    }')")
  clear_server
}

run_case "1 x 1 GiB" 1.05 "$work/src/big"
run_case "200 x 1 MiB" 1.10 "$work/src/mid"
run_case "1000 x 4 KiB" 1.15 "$work/src/small"
(cd "$work/src/tree" && find folder -type f | sort | while read -r file; do
   printf 'upload-file = "%s"\nurl = "ftp://127.0.0.1:%s/up/%s"\n' "$file" "$port" "$file"
 done) >"$work/tree.curl"
run_case "folder 1000" 1.15 "$work/src/tree" tree

echo
echo "Uploads to vsftpd $(dpkg-query -W -f='${Version}' vsftpd 2>/dev/null || echo '?') on 127.0.0.1 (root in $base)," \
     "$(curl --version | head -n 1 | cut -d' ' -f1-2), medians of $reps runs each."
echo "The module ran as postencode-host ${BENCH_HOST_OPTIONS:-(with its transfer-events service)} upload."
echo "Wall time in seconds; the ratios are module/curl. The CPU ratio (user + system time) is"
echo "disturbed less by other load on the machine than the wall-time ratio that the target is for."
printf '%-14s %9s %9s %7s  %-14s %9s %12s  %-15s %12s\n' case "module s" "curl s" ratio target "CPU ratio" \
  "module RSS" target "curl RSS"
for line in "${table[@]}"; do echo "$line"; done

echo
echo "Micro-benchmarks:"
"$micro"

if ((failed)); then
  echo "bench/run.sh: an upload failed" >&2
  exit 1
fi
