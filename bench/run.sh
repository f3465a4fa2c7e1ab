#!/usr/bin/env bash
# Times the FTP module's uploads (through postencode-host upload) beside the FTP clients a
# user would otherwise take and two floors, on the same files, the same server and in the
# same run, then runs the micro-benchmarks of the cipher's stored text and the settings
# block.
#
#   bench/run.sh [--reps N] [--cases LIST] [--wan-reps N] [--wan80-files N] [--no-build]
#
# Clients: the module; the curl command line (one connection, -T "{a,b,...}"); lftp (mput);
# ncftpput; and three floors: "ftp-floor", a minimal client of ours (bench-floor ftp) that
# sends the least FTP allows over one control connection (EPSV and STOR per file);
# "size-floor", the same client checking each file as the module does (bench-floor
# ftp-size: SIZE after each 226, its answer compared with the bytes sent); and
# "tcp-floor", a raw TCP copy of the same bytes over one connection into a receiver of
# ours that writes them to a file on the same disk.
# Cases (--cases, comma-separated, default all): big 1 x 1 GiB, mid 200 x 1 MiB,
# small 1,000 x 4 KiB, tiny 10,000 x 1 B, folder 1,000 x 4 KiB in 100 directories three
# levels deep (the module gets the folder, curl one -T FILE URL pair a file with
# --ftp-create-dirs, lftp mirror -R, ncftpput -R; the FTP floors make no directories and
# sit this case out); tls-big and tls-mid, the files of big and mid over explicit TLS
# (the module with server=ftpes://, curl with --ssl-reqd, both trusting a CA made for the
# run) to a vsftpd that requires TLS for the login and the data and the data connections
# to resume the control connection's session; the module's ratio there is to curl's.
# memory: the peak resident set size for 100 and for 20,000 files of 1 B, the module given
# them as names in their folder, as absolute paths and as the folder itself, beside lftp's
# mput (min(N, 3) repetitions each, the largest peak kept); the table gives the growth from
# 100 to 20,000 files, per file, and beside it the bytes of the paths themselves, which the
# program's arguments and the command's list of files hold whatever else is done (one byte
# more for each argument, two more and every character twice as UTF-16 in the list).
# digest, the file of big to Debian's proftpd with its digest module (unpacked as for the
# tests, tests/fixtures/proftpd_server.py, told to compute SHA-256 while a file arrives, as
# its transfer cache does for its default algorithm): the module with verify=size (the
# default), verify=digest and verify=off beside curl; the ratio of interest is
# verify=digest to verify=size, what the local digest (computed while the file is read for
# sending) and the HASH after the store cost.
# rate: one file of 96 MiB under a cap of 3 MiB/s (about 32 s), the module with
# rate-limit=3072 beside curl --limit-rate 3M, and both without a cap (min(N, 3)
# repetitions): the table gives each capped upload's average rate against the cap and its
# CPU time per MiB against the same client's without the cap.
# These ten are the loopback cases, the default ("--cases loopback").
#
# The module's delivery settings: besides "module" (the defaults) the cases run it as
# "module-off" (verify=off: the store alone, two commands a file) and "module-rename"
# (publish=rename: stored as .NAME.part, checked, renamed) where a case lists them: tiny
# adds both, with the ratios module-off / ftp-floor and module-rename / module, and the
# commands per file of each in the table.
#
# WAN cases ("--cases wan" for all six, "--cases all" for every case): the same uploads
# over a simulated wide-area link. The script builds it for each case and tears it down
# after: two network namespaces, client and server, each with a tap device on a vde_switch
# of its own, and wirefilter between the two switches delaying each direction by half the
# round trip (and losing packets); the server's vsftpd in one, the clients in the other.
# Before any figure is taken the round trip is timed (NOOP on a logged-in control
# connection, median of 20) and checked against the one set; the table's header gives it,
# timed again after the case, with the kernel's TCP congestion control. The cases:
# wan20-small 500 x 64 KiB at a round trip of 20 ms, wan80-small and wan80loss-small
# 50 x 64 KiB at 80 ms without and with 1 % loss each way (--wan80-files N sets that
# count, to show that the cost per file does not change with it), and wan20-big, wan80-big
# and wan80loss-big, 1 x 1 GiB over the same three links. Clients: the module (connections=1,
# and connections=4 where the module's settings take it; otherwise the run says that case is
# not measurable yet), curl over one connection and with -Z --parallel-max 4, lftp mput and
# mput -P 4, rclone's FTP backend (copy --transfers 1 and --transfers 4), ftp-floor and
# size-floor; one file has nothing to spread over several connections, so the 1 GiB cases
# leave the four-connection clients out. Every WAN upload goes to the case's one vsftpd
# (a fresh session for each connection; a server that closed a control connection first
# could not listen again on its port for a minute), which logs the protocol (its cost is
# nothing beside a round trip): the first repetition compares every
# byte and gives the commands per file, each later one the sizes. --wan-reps N (default 3)
# sets their repetitions. The table adds per client the time per file and, for the small
# files, the round trips per file (time per file over the round trip timed before), for the
# big file the rate; then the module's ratios to each floor and to the public clients (per
# repetition: median, min, max), and with connections=4 its speed-up over connections=1 and
# its ratio to the best of lftp -P 4 and rclone --transfers 4. A repetition of all six
# takes about 40 minutes (wan20-small alone some 12 minutes; a 1 GiB upload 15 s at
# 20 ms, a minute at 80 ms with loss); "--cases wan80-small --wan80-files 5 --wan-reps 1"
# is a check of the whole WAN path in a minute.
#
# The server is Debian's vsftpd on 127.0.0.1, as scripts/test-servers.sh unpacks it from
# its package into build/test-servers (never installed). The server's root, the module's settings
# store and the source files all lie in one directory on a real file system, as on a
# user's machine (the output names the file system): the module's saving of its settings
# costs what it costs there. Every upload runs in a network namespace of its own, with its
# own vsftpd, so that no run inherits the thousands of closed connections (TIME_WAIT) that
# the one before left behind. Each case first uploads once with every client to a vsftpd
# that logs the protocol (untimed, every byte compared), which gives the FTP commands per
# file; then N repetitions (default 7), the clients' order rotated each time. Each case
# prints every run, and the table gives per client the median wall time with min and max,
# the median CPU time (user + system) and the peak resident set size; then the module's
# ratio to the best FTP client of each repetition and to each floor (median, min, max over
# the repetitions), and its CPU time against curl's. For the tiny case the module's client
# also uploads the files once more with each upload timed on its own (bench-perfile:
# median, 95th percentile and maximum).
#
# Exit status: 0 when every upload arrived whole, whatever the figures; 1 when an upload
# failed; 2 when the benchmark could not be set up (a WAN whose round trip was not the one
# set included). Nothing here asserts a time.
#
# Environment: BENCH_REPS (repetitions), BENCH_HOST_OPTIONS (options put before the
# module's upload command: "--quiet" runs it without the transfer-events service, as on a
# host that does not offer one), BENCH_TMPDIR (the directory on the file system to
# measure; default /var/tmp), FTP_RELEASE_DIR and FTP_BENCH_DIR (build directories,
# default build/release and build/bench). Needs root (vsftpd's anonymous writable root, the
# network namespaces). Installs lftp and ncftp itself when they are missing, and for the
# WAN cases vde2 and rclone; the tests do not need them.
set -euo pipefail

# --- one upload with its own server --------------------------------------------------------
# run.sh --serve CONF FTP_PORT SINK_PORT COMMAND...: the inner half of every upload. Brings
# up the loopback device when in a fresh network namespace, starts vsftpd with CONF and the
# raw copy's receiver, runs COMMAND and ends both by their PIDs.
if [ "${1:-}" = --serve ]; then
  conf=$2 ftp_port=$3 sink_port=$4
  shift 4
  if [ "${BENCH_NAMESPACE:-0}" = 1 ]; then ip link set lo up; fi
  "$BENCH_VSFTPD" "$conf" >>"$BENCH_WORK/vsftpd.out" 2>&1 &
  server=$!
  rm -f "$BENCH_WORK/sink.ready"
  "$BENCH_FLOOR" sink "$BENCH_WORK/raw" "$sink_port" >"$BENCH_WORK/sink.ready" &
  sink=$!
  stop() {
    local sessions session
    sessions=$(ps -o pid= --ppid "$server" 2>/dev/null || true)
    kill "$server" "$sink" 2>/dev/null || true
    for session in $sessions; do kill "$session" 2>/dev/null || true; done
    wait "$server" "$sink" 2>/dev/null || true
  }
  trap stop EXIT
  ready=0
  for _ in $(seq 200); do
    # The receiver says its port once it listens; a probe would leave it a file.
    if [ -s "$BENCH_WORK/sink.ready" ] && (exec 3<>"/dev/tcp/127.0.0.1/$ftp_port") 2>/dev/null; then
      ready=1
      break
    fi
    sleep 0.05
  done
  ((ready)) || { echo "bench/run.sh: vsftpd or the TCP receiver did not start" >&2; exit 2; }
  "$@"
  exit
fi

# run.sh --serve-proftpd PORT COMMAND...: the same for proftpd: its launcher on PORT of
# 127.0.0.1, serving the user bench from $BENCH_WORK/proftpd and logging the commands to
# $BENCH_WORK/logged.log, ended by its PID (it ends proftpd by its PID).
if [ "${1:-}" = --serve-proftpd ]; then
  ftp_port=$2
  shift 2
  if [ "${BENCH_NAMESPACE:-0}" = 1 ]; then ip link set lo up; fi
  rm -f "$BENCH_WORK/proftpd.port"
  /usr/bin/python3 "$BENCH_TOP/tests/fixtures/proftpd_server.py" --root "$BENCH_WORK/proftpd" --user bench \
    --password bench --log "$BENCH_WORK/logged.log" --port "$ftp_port" --digest-default sha256 \
    --port-file "$BENCH_WORK/proftpd.port" >/dev/null 2>>"$BENCH_WORK/proftpd.out" &
  server=$!
  trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
  for _ in $(seq 600); do
    [ -s "$BENCH_WORK/proftpd.port" ] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.05
  done
  [ -s "$BENCH_WORK/proftpd.port" ] || { echo "bench/run.sh: proftpd did not start" >&2; exit 2; }
  "$@"
  exit
fi

top=$(cd "$(dirname "$0")/.." && pwd)
self=$top/bench/run.sh
reps=${BENCH_REPS:-7}
wan_reps=3
wan80_files=50
loopback_cases=big,mid,small,tiny,folder,tls-big,tls-mid,memory,digest,rate
wan_cases=wan20-small,wan80-small,wan80loss-small,wan20-big,wan80-big,wan80loss-big
cases=loopback
build=1
while (($#)); do
  case "$1" in
    --reps) reps=${2:?--reps needs a number}; shift 2 ;;
    --wan-reps) wan_reps=${2:?--wan-reps needs a number}; shift 2 ;;
    --wan80-files) wan80_files=${2:?--wan80-files needs a number}; shift 2 ;;
    --cases) cases=${2:?--cases needs a list}; shift 2 ;;
    --no-build) build=0; shift ;;
    # The help is the comment at the top, from its second line to the first line that is not a comment.
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench/run.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done
for number in "$reps" "$wan_reps" "$wan80_files"; do
  [[ "$number" =~ ^[1-9][0-9]*$ ]] ||
    { echo "bench/run.sh: --reps, --wan-reps and --wan80-files take a positive number" >&2; exit 2; }
done
# The names of groups stand for their cases.
IFS=, read -r -a requested <<<"$cases"
case_list=()
for c in "${requested[@]}"; do
  case "$c" in
    loopback) IFS=, read -r -a group <<<"$loopback_cases" ;;
    wan) IFS=, read -r -a group <<<"$wan_cases" ;;
    all) IFS=, read -r -a group <<<"$loopback_cases,$wan_cases" ;;
    *) group=("$c") ;;
  esac
  case_list+=("${group[@]}")
done
wan=0
for c in "${case_list[@]}"; do
  case "$c" in
    big|mid|small|tiny|folder|tls-big|tls-mid|memory|digest|rate) ;;
    wan20-small|wan80-small|wan80loss-small|wan20-big|wan80-big|wan80loss-big) wan=1 ;;
    *) echo "bench/run.sh: unknown case: $c" >&2; exit 2 ;;
  esac
done

# The commit measured, taken before the build; "+changes" when the tree differs from it.
revision=$(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo '?')
[ -z "$(git -C "$top" status --porcelain --untracked-files=no 2>/dev/null)" ] || revision+="+changes"
release_dir=${FTP_RELEASE_DIR:-$top/build/release}
bench_dir=${FTP_BENCH_DIR:-$top/build/bench}

# vsftpd's anonymous login chroots into its root and then becomes the base system's daemon
# account (whose home exists: vsftpd changes into it first); no account of its own is made.
[ "$(id -u)" -eq 0 ] || { echo "bench/run.sh: run as root: vsftpd needs it for the anonymous login" >&2; exit 2; }
if ((build)); then
  "$top/scripts/setup.sh" --bench
  # A shared machine: at most six compile jobs unless FTP_JOBS says otherwise.
  export FTP_JOBS=${FTP_JOBS:-$(( $(nproc) < 6 ? $(nproc) : 6 ))}
  "$top/scripts/build.sh" release >/dev/null
  "$top/scripts/build.sh" bench >/dev/null
fi
missing=()
command -v lftp >/dev/null || missing+=(lftp)
command -v ncftpput >/dev/null || missing+=(ncftp)
if ((wan)); then
  { command -v vde_switch && command -v wirefilter; } >/dev/null || missing+=(vde2)
  command -v rclone >/dev/null || missing+=(rclone)
fi
if ((${#missing[@]})); then
  echo "installing ${missing[*]} for the benchmark ..."
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends --no-remove \
    "${missing[@]}" >/dev/null ||
    { echo "bench/run.sh: could not install ${missing[*]}" >&2; exit 2; }
fi
host=$release_dir/bin/postencode-host
timed=$bench_dir/bin/bench-timed
floor=$bench_dir/bin/bench-floor
perfile=$bench_dir/bin/bench-perfile
micro=$bench_dir/bin/ftp_microbench
for program in "$host" "$timed" "$floor" "$perfile" "$micro"; do
  [ -x "$program" ] || { echo "bench/run.sh: $program is missing (run without --no-build)" >&2; exit 2; }
done
# FTP_VSFTPD and FTP_VSFTPD_VERSION of the unpacked server.
servers=$("$top/scripts/test-servers.sh" "$top/build/test-servers") ||
  { echo "bench/run.sh: the FTP servers could not be unpacked (scripts/test-servers.sh)" >&2; exit 2; }
eval "$servers"
vsftpd=$FTP_VSFTPD
# For proftpd's launcher (tests/fixtures/proftpd_server.py), which the digest case starts.
export FTP_PROFTPD FTP_PROFTPD_MODULES
for tool in curl lftp ncftpput; do
  command -v "$tool" >/dev/null || { echo "bench/run.sh: $tool is not installed" >&2; exit 2; }
done
if ((wan)); then
  for tool in ip vde_switch wirefilter rclone; do
    command -v "$tool" >/dev/null || { echo "bench/run.sh: $tool is not installed" >&2; exit 2; }
  done
  [ -c /dev/net/tun ] || { echo "bench/run.sh: the WAN cases need tap devices (/dev/net/tun)" >&2; exit 2; }
fi

# A network namespace per upload where the system allows one; otherwise every upload
# shares the machine's, and the closed connections of each run linger into the next.
if command -v unshare >/dev/null && command -v ip >/dev/null && unshare -n ip link set lo up 2>/dev/null; then
  namespace=1
  network_note="each upload in a network namespace of its own"
else
  namespace=0
  network_note="no network namespaces here: each upload inherits the closed connections of the ones before"
fi

base=${BENCH_TMPDIR:-/var/tmp}
work=$(mktemp -d "$base/ftp-bench.XXXXXX")
# The WAN of a case is torn down when the case ends, and here on any exit before that.
cleanup() {
  [ -z "${wan_link:-}" ] || wan_down || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
chmod 755 "$work"
read -r fs_source fs_type fs_target < <(df --output=source,fstype,target "$work" | tail -n 1)
fs_note=""
[ "$fs_type" = tmpfs ] && fs_note=" (tmpfs: memory, not what a disk costs; set BENCH_TMPDIR to measure a disk)"
export BENCH_WORK=$work BENCH_VSFTPD=$vsftpd BENCH_FLOOR=$floor BENCH_NAMESPACE=$namespace BENCH_TOP=$top

# --- files ------------------------------------------------------------------------------
wan20_files=500
declare -A case_label=([big]="1 x 1 GiB" [mid]="200 x 1 MiB" [small]="1000 x 4 KiB" [tiny]="10000 x 1 B"
                       [folder]="folder 1000 x 4 KiB" [tls-big]="1 x 1 GiB over explicit TLS"
                       [tls-mid]="200 x 1 MiB over explicit TLS"
                       [memory]="100 and 20000 x 1 B, peak memory"
                       [digest]="1 x 1 GiB to proftpd, checked by size and by digest"
                       [rate]="1 x 96 MiB under a cap of 3 MiB/s"
                       [wan20-small]="$wan20_files x 64 KiB, RTT 20 ms"
                       [wan80-small]="$wan80_files x 64 KiB, RTT 80 ms"
                       [wan80loss-small]="$wan80_files x 64 KiB, RTT 80 ms, 1 % loss"
                       [wan20-big]="1 x 1 GiB, RTT 20 ms" [wan80-big]="1 x 1 GiB, RTT 80 ms"
                       [wan80loss-big]="1 x 1 GiB, RTT 80 ms, 1 % loss")
echo "preparing files in $work ($fs_type on $fs_source, mounted on $fs_target) ..."
mkdir -p "$work/empty" "$work/home" "$work/config" "$work/raw"
# The TLS and WAN cases upload the files of a loopback case or a set of 64 KiB files.
source_case() {
  case "$1" in
    tls-*) echo "${1#tls-}" ;;
    digest) echo big ;;
    wan*-big) echo big ;;
    wan20-small) echo "small64k-$wan20_files" ;;
    wan*-small) echo "small64k-$wan80_files" ;;
    *) echo "$1" ;;
  esac
}
declare -A made=()
for c in "${case_list[@]}"; do
  c=$(source_case "$c")
  [ -n "${made[$c]:-}" ] && continue
  made[$c]=1
  mkdir -p "$work/src/$c"
  case "$c" in
    big) head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/src/big/big.bin" ;;
    mid) head -c $((200 * 1024 * 1024)) /dev/urandom | (cd "$work/src/mid" && split -b 1048576 -d -a 3 - m) ;;
    small) head -c $((1000 * 4096)) /dev/urandom | (cd "$work/src/small" && split -b 4096 -d -a 4 - s) ;;
    tiny) head -c 10000 /dev/urandom | (cd "$work/src/tiny" && split -b 1 -d -a 5 - t) ;;
    rate) head -c $((96 * 1024 * 1024)) /dev/urandom >"$work/src/rate/rate.bin" ;;
    memory)
      for count in 100 20000; do
        mkdir -p "$work/src/memory/files$count"
        head -c "$count" /dev/urandom | (cd "$work/src/memory/files$count" && split -b 1 -d -a 5 - p)
      done ;;
    small64k-*)
      count=${c#small64k-}
      head -c $((count * 65536)) /dev/urandom | (cd "$work/src/$c" && split -b 65536 -d -a 5 - w) ;;
    folder)
      # 10 directories of 10 of 10 files.
      for a in $(seq 0 9); do
        for b in $(seq 0 9); do
          mkdir -p "$work/src/folder/folder/d$a/e$b"
          head -c $((10 * 4096)) /dev/urandom | (cd "$work/src/folder/folder/d$a/e$b" && split -b 4096 -d -a 1 - f)
        done
      done ;;
  esac
done
sync

# --- servers ----------------------------------------------------------------------------
# Two vsftpd configurations: "timed" for the measured runs, "logged" (protocol log in
# $work/logged.log) for the untimed run that counts the commands, and the same two over
# TLS, "tlstimed" and "tlslogged"; "wan" logs as "logged" does, on the WAN's server side.
# Each has its root $work/NAME (its up/ takes the uploads). Control ports and their passive ranges stay below
# the kernel's ephemeral ports, which the clients' own sockets take; without namespaces
# they only have to be free now.
free_port() {  # a port in 10000..29999 with the 1000 above it unused right now
  local port
  for _ in $(seq 50); do
    port=$((10000 + RANDOM % 19000))
    ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && { echo "$port"; return; }
  done
  echo "$port"
}
port_timed=$(free_port)
port_logged=$((port_timed + 1001))
sink_port=$((port_timed + 2002))
# Without namespaces the TLS servers need ports of their own; in a namespace any will do.
port_tlstimed=$((port_timed + 3003))
port_tlslogged=$((port_timed + 4004))
port_proftpd=$((port_timed + 5005))
# The WAN's two ends: link-local addresses on the taps of namespaces of this run's own,
# joined to nothing but each other; the server namespace has no other listener.
wan_client_address=169.254.26.1 wan_server_address=169.254.26.2 port_wan=2121
# A CA and a server certificate for 127.0.0.1, made for this run.
"$top/tests/fixtures/make_test_certificates.sh" "$work/certificates"
for name in timed logged tlstimed tlslogged wan; do
  root=$work/$name
  mkdir -p "$root/up"
  chmod 755 "$root"   # the anonymous root must not be writable by the anonymous user
  chown daemon "$root/up"
  port_var=port_$name
  port=${!port_var}
  log_lines="xferlog_enable=NO"
  address=127.0.0.1
  [ "$name" = wan ] && address=$wan_server_address
  case "$name" in *logged|wan) log_lines="xferlog_enable=YES
xferlog_std_format=NO
log_ftp_protocol=YES
vsftpd_log_file=$work/logged.log" ;; esac
  tls_lines="ssl_enable=NO"
  case "$name" in tls*) tls_lines="ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=YES
require_ssl_reuse=YES
ssl_ciphers=HIGH
rsa_cert_file=$work/certificates/server.pem
rsa_private_key_file=$work/certificates/server.pem" ;; esac
  cat >"$work/$name.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=$address
listen_port=$port
background=NO
# Containers refuse the system calls of the sandbox and the namespaces of the isolation.
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
anonymous_enable=YES
no_anon_password=YES
anon_root=$root
ftp_username=daemon
write_enable=YES
anon_upload_enable=YES
anon_mkdir_write_enable=YES
anon_other_write_enable=YES
anon_umask=022
local_enable=NO
secure_chroot_dir=$work/empty
pasv_enable=YES
pasv_address=$address
pasv_min_port=$((port + 1))
pasv_max_port=$((port + 1000))
connect_from_port_20=NO
$log_lines
$tls_lines
dirmessage_enable=NO
max_clients=0
max_per_ip=0
EOF
done

# proftpd's root; its launcher writes its own configuration.
mkdir -p "$work/proftpd/up"

# server COMMAND...: runs COMMAND beside a fresh vsftpd of that configuration (or proftpd).
serve() {
  local server=$1
  shift
  if [ "$server" = proftpd ]; then
    if ((namespace)); then
      unshare -n "$self" --serve-proftpd "$port_proftpd" "$@"
    else
      "$self" --serve-proftpd "$port_proftpd" "$@"
    fi
    return
  fi
  local port_var=port_$server
  if ((namespace)); then
    unshare -n "$self" --serve "$work/$server.conf" "${!port_var}" "$sink_port" "$@"
  else
    "$self" --serve "$work/$server.conf" "${!port_var}" "$sink_port" "$@"
  fi
}

# --- the WAN --------------------------------------------------------------------------------
# Two network namespaces of this run's own, "client" and "server", each with a tap device
# on a vde_switch of its own (a hub); wirefilter joins the two switches and delays each
# direction by half the round trip; the server namespace runs the case's vsftpd. Static
# neighbour entries spare the first connection its address resolution, and IPv6 is off on
# both ends, so that nothing but the uploads and their replies crosses the link.
wan_link="" wan_vsftpd="" wan_client_ns=ftp-bench-$$-client wan_server_ns=ftp-bench-$$-server

# wan_up DELAY LOSS: the link with DELAY ms each way and LOSS % of the packets lost each way.
wan_up() {
  local delay=$1 loss=$2 side ns address_var _
  wan_link=$work/link
  mkdir -p "$wan_link"
  declare -A mac=()
  for side in client server; do
    ns=ftp-bench-$$-$side
    ip netns add "$ns" || return 1
    ip netns exec "$ns" ip link set lo up
    ip netns exec "$ns" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    ip netns exec "$ns" vde_switch --daemon --hub --tap "tap-$side" --sock "$wan_link/$side" \
      --pidfile "$wan_link/$side.pid" </dev/null >"$wan_link/$side.log" 2>&1 || return 1
    for _ in $(seq 100); do
      [ -s "$wan_link/$side.pid" ] && ip netns exec "$ns" ip link show "tap-$side" >/dev/null 2>&1 && break
      sleep 0.05
    done
    address_var=wan_${side}_address
    ip netns exec "$ns" ip addr add "${!address_var}/24" dev "tap-$side" || return 1
    ip netns exec "$ns" ip link set "tap-$side" up || return 1
    mac[$side]=$(ip netns exec "$ns" cat "/sys/class/net/tap-$side/address")
  done
  ip netns exec "$wan_client_ns" ip neigh replace "$wan_server_address" lladdr "${mac[server]}" dev tap-client nud permanent
  ip netns exec "$wan_server_ns" ip neigh replace "$wan_client_address" lladdr "${mac[client]}" dev tap-server nud permanent
  local -a filter=(-d "$delay")
  [ "$loss" = 0 ] || filter+=(-l "$loss")
  # Without a management socket wirefilter reads commands from its standard input and
  # ends at its end, a daemon's too.
  wirefilter -v "$wan_link/client:$wan_link/server" "${filter[@]}" -M "$wan_link/wirefilter.mgmt" \
    --daemon --pidfile "$wan_link/wirefilter.pid" </dev/null >"$wan_link/wirefilter.log" 2>&1 || return 1
  # One vsftpd serves the whole case, each connection in a fresh session of its own. A
  # fresh server for every upload, as on loopback, could not listen again: the server's
  # side of a control connection that it closed first stays in TIME_WAIT for a minute, and
  # vsftpd's listening socket may not be bound beside it.
  ip netns exec "$wan_server_ns" "$vsftpd" "$work/wan.conf" >>"$work/vsftpd.out" 2>&1 &
  wan_vsftpd=$!
  for _ in $(seq 200); do
    # Probed from the server's own side, where a connection costs no round trip.
    if [ -s "$wan_link/wirefilter.pid" ] &&
       ip netns exec "$wan_server_ns" bash -c "exec 3<>/dev/tcp/$wan_server_address/$port_wan" 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  echo "bench/run.sh: wirefilter or vsftpd did not start" >&2
  return 1
}

# Ends the link's three daemons by the PIDs they wrote and removes the namespaces.
wan_down() {
  [ -n "$wan_link" ] || return 0
  local name pid _ sessions session
  if [ -n "$wan_vsftpd" ]; then
    sessions=$(ps -o pid= --ppid "$wan_vsftpd" 2>/dev/null || true)
    kill "$wan_vsftpd" 2>/dev/null || true
    for session in $sessions; do kill "$session" 2>/dev/null || true; done
    wait "$wan_vsftpd" 2>/dev/null || true
    wan_vsftpd=""
  fi
  for name in wirefilter client server; do
    [ -s "$wan_link/$name.pid" ] || continue
    pid=$(cat "$wan_link/$name.pid")
    kill "$pid" 2>/dev/null || true
    # A daemon is not our child: it has ended once it is gone or a zombie.
    for _ in $(seq 100); do
      grep -qs '^State:[[:space:]]*[^Z]' "/proc/$pid/status" || break
      sleep 0.05
    done
  done
  ip netns del "$wan_client_ns" 2>/dev/null || true
  ip netns del "$wan_server_ns" 2>/dev/null || true
  rm -rf "$wan_link"
  wan_link=""
}

# wan_serve COMMAND...: runs COMMAND in the client namespace. Both ends first forget what
# TCP learnt of the path before (its metrics cache), so that no upload starts from the
# window another one left behind.
wan_serve() {
  ip netns exec "$wan_client_ns" ip tcp_metrics flush all 2>/dev/null || true
  ip netns exec "$wan_server_ns" ip tcp_metrics flush all 2>/dev/null || true
  ip netns exec "$wan_client_ns" "$@"
}

# The link's round trip as an upload's commands see it: "median min max" in ms of 20 NOOPs.
wan_round_trip() { wan_serve "$floor" rtt "$wan_server_address" "$port_wan" 20 2>/dev/null; }

# --- the module's settings ----------------------------------------------------------------
# A passphrase of this run and a configuration directory of its own: nothing of the user's
# is read or written. One store per server configuration, both on the measured disk.
export XDG_CONFIG_HOME=$work/config
FTP_POSTENCODE_PASSPHRASE=$(tr '[:lower:]' '[:upper:]' </proc/sys/kernel/random/uuid)
export FTP_POSTENCODE_PASSPHRASE
for name in timed logged tlstimed tlslogged proftpd; do
  port_var=port_$name
  scheme="" user=anonymous password=bench@localhost
  case "$name" in tls*) scheme="ftpes://" ;; proftpd) user=bench password=bench ;; esac
  # A store for each way the cases run the module: its defaults, and one delivery setting
  # changed in each of the others.
  for variant in "" -off -rename -digest; do
    if ! "$host" --store "$work/store-$name$variant" set server="${scheme}127.0.0.1" port="${!port_var}" \
         user="$user" dir=up retries=0 --password-stdin <<<"$password" >/dev/null; then
      echo "bench/run.sh: postencode-host set failed" >&2
      exit 2
    fi
  done
  "$host" --store "$work/store-$name-off" set verify=off >/dev/null &&
    "$host" --store "$work/store-$name-rename" set publish=rename >/dev/null &&
    "$host" --store "$work/store-$name-digest" set verify=digest >/dev/null ||
    { echo "bench/run.sh: postencode-host set of a delivery setting failed" >&2; exit 2; }
done
# The WAN's module runs: one store with one connection, and one with four where the
# module's settings know connections (the settings refuse a key they do not know).
module_c4=0
c4_note=""
if ((wan)); then
  for store in wan wan-c4; do
    if ! "$host" --store "$work/store-$store" set server="$wan_server_address" port="$port_wan" user=anonymous dir=up \
         retries=0 --password-stdin <<<"bench@localhost" >/dev/null; then
      echo "bench/run.sh: postencode-host set failed" >&2
      exit 2
    fi
  done
  if "$host" --store "$work/store-wan-c4" set connections=4 >/dev/null 2>&1; then
    module_c4=1
    "$host" --store "$work/store-wan" set connections=1 >/dev/null
  else
    c4_note="module with connections=4: not measurable yet (postencode-host set connections=4 is refused)"
    echo "$c4_note"
  fi
  # rclone's FTP backend takes its password only in its own obscured form.
  rclone_password=$(rclone obscure bench@localhost)
fi

# The rate case's module: one store without a cap and one with it, where the module's
# settings know rate-limit.
rate_cap_kib=3072
module_capped=0
if [[ ",${case_list[*]}," == *rate* ]]; then
  rm -rf "$work/store-capped"
  cp -a "$work/store-timed" "$work/store-capped"
  "$host" --store "$work/store-capped" set rate-limit=$rate_cap_kib >/dev/null 2>&1 && module_capped=1
fi

# --- runs -----------------------------------------------------------------------------------
last_wall="" last_cpu="" last_rss=""

clear_server() {
  find "$work/timed/up" "$work/logged/up" "$work/tlstimed/up" "$work/tlslogged/up" "$work/wan/up" "$work/raw" \
    "$work/proftpd/up" -mindepth 1 -delete
}

# ncftpput binds each data socket to a port before it connects, and a port that a closed
# connection still holds (TIME_WAIT, 60 s) is not free for that. Without namespaces, the
# other clients' 10,000-file runs would leave none: before ncftpput's runs of a case with
# many files the benchmark then waits (at most 90 s) until fewer than 8,000 remain.
wait_for_free_ports() {
  local waited=0
  while (( $(awk '$4 == "06"' /proc/net/tcp /proc/net/tcp6 2>/dev/null | wc -l) >= 8000 && waited < 90 )); do
    sleep 1
    waited=$((waited + 1))
  done
}

# client server case: one upload of the case's files with the client to a fresh server of
# that configuration ("wan": across the WAN, to the case's server); sets last_wall, last_cpu and last_rss. The
# top-level names are in $work/names, every file's path below the case's folder in
# $work/files. Each client runs in the case's folder; the public ones with a HOME of the
# run's own.
upload() {
  local client=$1 server=$2 c=$3
  local port_var=port_$server address=127.0.0.1
  [ "$server" = wan ] && address=$wan_server_address
  local port=${!port_var} source=$work/src/$(source_case "$c")
  local -a names paths command environment=(HOME="$work/home")
  # Over TLS both clients require it and trust the run's CA, and nothing else.
  local -a curl_tls=() parallel=()
  case "$server" in
    tls*) curl_tls=(--ssl-reqd --cacert "$work/certificates/ca.pem") ;;
    proftpd) curl_tls=(--user bench:bench) ;;  # not TLS: the login proftpd's user takes
  esac
  mapfile -t names <"$work/names"
  paths=("${names[@]/#/$source/}")
  local status=0 store=$work/store-$server
  case "$client" in
    module|module-c4|module-off|module-rename|module-digest)
      store+=${client#module}
      environment=(SSL_CERT_FILE="$work/certificates/ca.pem")
      # shellcheck disable=SC2206  # the options are words
      command=("$host" --store "$store" ${BENCH_HOST_OPTIONS:-} upload "${paths[@]}") ;;
    curl|curl-Z4)
      [ "$client" = curl-Z4 ] && parallel=(-Z --parallel-max 4)
      if [ "$c" = folder ]; then
        # One -T and URL pair a file, from a config file, making the directories it needs.
        while read -r file; do
          printf 'upload-file = "%s"\nurl = "ftp://%s:%s/up/%s"\n' "$file" "$address" "$port" "$file"
        done <"$work/files" >"$work/curl.config"
        command=(curl -q --silent --show-error --ftp-create-dirs --config "$work/curl.config")
      else
        command=(curl -q --silent --show-error "${parallel[@]}" "${curl_tls[@]}"
                 -T "{$(IFS=,; echo "${names[*]}")}" "ftp://$address:$port/up/")
      fi ;;
    lftp|lftp-P4)
      local mput="mput"
      [ "$client" = lftp-P4 ] && mput="mput -P 4"
      {
        echo "set cmd:fail-exit yes; set net:max-retries 1; set ftp:passive-mode yes; set xfer:clobber yes"
        echo "open -u anonymous,bench@localhost -p $port $address"
        if [ "$c" = folder ]; then echo "mirror -R ${names[*]} up/${names[*]}"; else echo "$mput -O up ${names[*]}"; fi
      } >"$work/lftp.script"
      command=(lftp -f "$work/lftp.script") ;;
    rclone|rclone-t4)
      printf '[bench]\ntype = ftp\nhost = %s\nport = %s\nuser = anonymous\npass = %s\n' \
        "$address" "$port" "$rclone_password" >"$work/rclone.conf"
      local transfers=1
      [ "$client" = rclone-t4 ] && transfers=4
      command=(rclone --config "$work/rclone.conf" copy "$source" bench:up --transfers "$transfers") ;;
    ncftpput)
      ((namespace)) || (( $(wc -l <"$work/files") < 1000 )) || wait_for_free_ports
      local recursive=()
      [ "$c" = folder ] && recursive=(-R)
      command=(ncftpput -V "${recursive[@]}" -u anonymous -p bench@localhost -P "$port" "$address" /up "${names[@]}") ;;
    ftp-floor|size-floor)
      local mode=ftp
      [ "$client" = size-floor ] && mode=ftp-size
      environment=()
      command=("$floor" "$mode" "$address" "$port" up "${paths[@]}") ;;
    tcp-floor)
      local files=()
      mapfile -t files < <(sed "s|^|$source/|" "$work/files")
      environment=()
      command=("$floor" send "$sink_port" "${files[@]}") ;;
  esac
  (
    cd "$source"
    ((${#environment[@]} == 0)) || export "${environment[@]}"
    if [ "$server" = wan ]; then
      wan_serve "$timed" "$work/report" "${command[@]}"
    else
      serve "$server" "$timed" "$work/report" "${command[@]}"
    fi
  ) >/dev/null 2>"$work/tool.log" || status=$?
  if ((status != 0)); then
    echo "  $client: the upload failed (exit status $status):" >&2
    sed 's/^/    /' "$work/tool.log" | head -n 20 >&2
    return 1
  fi
  read -r last_wall last_cpu last_rss <"$work/report"
}

# client server case whole|sizes: true when every file arrived (byte for byte when asked).
arrived() {
  local client=$1 server=$2 c=$3 check=$4 source=$work/src/$(source_case "$3")
  if [ "$client" = tcp-floor ]; then
    local expected
    expected=$(awk '{ s += $2 } END { print s + 0 }' "$work/manifest")
    [ "$(cat "$work"/raw/raw-* 2>/dev/null | wc -c)" = "$expected" ] || return 1
    [ "$check" = sizes ] || (cd "$source" && xargs cat <"$work/files") | cmp -s - "$work"/raw/raw-*
    return
  fi
  local target=$work/$server/up
  [ "$(cd "$target" && find . -type f -printf '%P %s\n' | sort)" = "$(cat "$work/manifest")" ] || return 1
  [ "$check" = sizes ] || diff -rq "$source" "$target" >/dev/null
}

# The protocol log's commands: "VERB COUNT" lines, most frequent first.
commands_in_log() {
  # vsftpd's protocol log, or proftpd's "CMD <session> <line>".
  sed -n -e 's/.*FTP command: Client "[^"]*", "\([A-Za-z]*\).*/\1/p' -e 's/^CMD [0-9]* \([A-Za-z]*\).*/\1/p' \
    "$work/logged.log" | sort | uniq -c | sort -rn | awk '{ print $2, $1 }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
minimum() { sort -g | head -n 1; }
maximum() { sort -g | tail -n 1; }
stats() { local values; values=$(cat); printf '%s %s %s\n' "$(median <<<"$values")" "$(minimum <<<"$values")" "$(maximum <<<"$values")"; }
load() { uptime | sed 's/.*load/load/'; }

failed=0 setup_failed=0
tables=()
# c: the case: the commands per file, the repetitions and the table.
run_case() {
  local c=$1 label=${case_label[$1]} source=$work/src/$(source_case "$1")
  local clients=(module curl lftp ncftpput ftp-floor size-floor tcp-floor)
  local peers=(curl lftp ncftpput) timed_server=timed logged_server=logged
  # Further ratios of the module's runs with delivery settings: "name|client|to".
  local extra=()
  [ "$c" = folder ] && clients=(module curl lftp ncftpput tcp-floor)
  if [ "$c" = tiny ]; then
    clients=(module module-off module-rename curl lftp ncftpput ftp-floor size-floor tcp-floor)
    extra=("module-off / ftp-floor|module-off|ftp-floor" "module-rename / module|module-rename|module")
  fi
  case "$c" in tls-*) clients=(module curl); peers=(curl); timed_server=tlstimed; logged_server=tlslogged ;; esac
  if [ "$c" = digest ]; then
    clients=(module module-digest module-off curl) peers=(curl) timed_server=proftpd logged_server=proftpd
    extra=("module-digest / module|module-digest|module" "module-off / module|module-off|module")
  fi
  (cd "$source" && ls) >"$work/names"
  (cd "$source" && find . -type f -printf '%P\n' | sort) >"$work/files"
  (cd "$source" && find . -type f -printf '%P %s\n' | sort) >"$work/manifest"
  local files
  files=$(wc -l <"$work/files")
  echo
  echo "== $label: the protocol, then $reps repetitions ($(load))"
  declare -A cmds=()
  local client
  for client in "${clients[@]}"; do
    clear_server
    : >"$work/logged.log"
    if ! upload "$client" "$logged_server" "$c" || ! arrived "$client" "$logged_server" "$c" whole; then
      echo "  $client: the files did not arrive whole" >&2
      failed=1; tables+=("$label: upload failed"); clear_server; return
    fi
    if [ "$client" = tcp-floor ]; then
      cmds[$client]="-"
    else
      local total
      total=$(commands_in_log | awk '{ s += $2 } END { print s + 0 }')
      cmds[$client]=$(awk -v t="$total" -v n="$files" 'BEGIN { printf "%.2f", t / n }')
      echo "  $client commands: $(commands_in_log | tr '\n' ' ')"
    fi
  done

  declare -A walls=() cpus=() rss=()
  local rep i k best ratios_peer=() ratios_ftp=() ratios_size=() ratios_tcp=() ratio
  declare -A ratios_extra=()
  local n=${#clients[@]}
  for ((rep = 0; rep < reps; rep++)); do
    declare -A this=()
    for ((i = 0; i < n; i++)); do
      # Rotated each repetition, so that no client always follows the same one.
      client=${clients[$(((i + rep) % n))]}
      clear_server
      if ! upload "$client" "$timed_server" "$c" || ! arrived "$client" "$timed_server" "$c" sizes; then
        echo "  $client: the files did not arrive" >&2
        failed=1; tables+=("$label: upload failed"); clear_server; return
      fi
      walls[$client]+="$last_wall "; cpus[$client]+="$last_cpu "; rss[$client]+="$last_rss "
      this[$client]=$last_wall
    done
    best=$(for k in "${peers[@]}"; do echo "${this[$k]}"; done | minimum)
    ratios_peer+=("$(awk -v m="${this[module]}" -v b="$best" 'BEGIN { print m / b }')")
    [ -n "${this[ftp-floor]:-}" ] &&
      ratios_ftp+=("$(awk -v m="${this[module]}" -v b="${this[ftp-floor]}" 'BEGIN { print m / b }')")
    [ -n "${this[size-floor]:-}" ] &&
      ratios_size+=("$(awk -v m="${this[module]}" -v b="${this[size-floor]}" 'BEGIN { print m / b }')")
    [ -n "${this[tcp-floor]:-}" ] &&
      ratios_tcp+=("$(awk -v m="${this[module]}" -v b="${this[tcp-floor]}" 'BEGIN { print m / b }')")
    for ratio in "${extra[@]}"; do
      IFS='|' read -r _ k best <<<"$ratio"
      ratios_extra[$ratio]+="$(awk -v m="${this[$k]}" -v b="${this[$best]}" 'BEGIN { print m / b }') "
    done
  done
  for client in "${clients[@]}"; do printf '  %-10s %s\n' "$client" "${walls[$client]}"; done

  local table
  table="$label: $files file(s), $reps repetitions, $(load)"$'\n'
  table+=$(printf '%-10s %9s %9s %9s %9s %9s %9s' client "median s" "min s" "max s" "CPU s" "peak RSS" "cmds/file")$'\n'
  local curl_cpu module_cpu module_median best_median="" med lo hi cpu peak
  for client in "${clients[@]}"; do
    read -r med lo hi < <(tr ' ' '\n' <<<"${walls[$client]}" | grep . | stats)
    [ "$client" = module ] && module_median=$med
    if [[ " ${peers[*]} " == *" $client "* ]] &&
       { [ -z "$best_median" ] || awk -v a="$med" -v b="$best_median" 'BEGIN { exit !(a < b) }'; }; then
      best_median=$med
    fi
    cpu=$(tr ' ' '\n' <<<"${cpus[$client]}" | grep . | median)
    peak=$(tr ' ' '\n' <<<"${rss[$client]}" | grep . | maximum)
    [ "$client" = curl ] && curl_cpu=$cpu
    [ "$client" = module ] && module_cpu=$cpu
    table+=$(printf '%-10s %9.3f %9.3f %9.3f %9.3f %6.1f MiB %9s' "$client" "$med" "$lo" "$hi" "$cpu" \
               "$(awk -v r="$peak" 'BEGIN { print r / 1024 }')" "${cmds[$client]}")$'\n'
  done
  local line name
  local peer_name="best FTP client"
  case "$c" in tls-*) peer_name="curl --ssl-reqd" ;; digest) peer_name="curl" ;; esac
  for line in "$peer_name:ratios_peer" "ftp-floor:ratios_ftp" "size-floor:ratios_size" "tcp-floor:ratios_tcp"; do
    name=${line%%:*}
    local -n values=${line#*:}
    if ((${#values[@]})); then
      read -r med lo hi < <(printf '%s\n' "${values[@]}" | stats)
      table+=$(printf 'module / %-16s median %6.3f  min %6.3f  max %6.3f' "$name" "$med" "$lo" "$hi")$'\n'
    fi
    unset -n values
  done
  for ratio in "${extra[@]}"; do
    read -r med lo hi < <(tr ' ' '\n' <<<"${ratios_extra[$ratio]}" | grep . | stats)
    table+=$(printf '%-25s median %6.3f  min %6.3f  max %6.3f' "${ratio%%|*}" "$med" "$lo" "$hi")$'\n'
  done
  # The best of several noisy peers in one repetition is often a lucky run; the ratio of
  # the medians is the steadier view.
  table+=$(awk -v m="$module_median" -v b="$best_median" -v n="$peer_name" \
             'BEGIN { printf "module median / %s median %6.3f", n, m / b }')$'\n'
  table+=$(awk -v m="$module_cpu" -v c="$curl_cpu" 'BEGIN { printf "module CPU / curl CPU    %6.3f", (c > 0 ? m / c : 0) }')
  if [ "$c" = tiny ]; then
    clear_server
    local -a paths
    mapfile -t paths < <(sed "s|^|$source/|" "$work/names")
    table+=$'\n'"module client, each upload timed: $(serve timed "$perfile" 127.0.0.1 "$port_timed" up \
      "${paths[@]}" 2>&1 | tail -n 1)"
  fi
  tables+=("$table")
  clear_server
}

# c: a WAN case: the link, its round trip, the repetitions and the table.
run_wan_case() {
  local c=$1 label=${case_label[$1]} source=$work/src/$(source_case "$1")
  local link=${1%-*} kind=${1##*-} delay=10 loss=0
  case "$link" in wan80) delay=40 ;; wan80loss) delay=40 loss=1 ;; esac
  local set_rtt=$((2 * delay))
  local -a clients=(module curl lftp rclone ftp-floor size-floor)
  # One file has nothing to spread over several connections.
  if [ "$kind" = small ]; then
    clients=(module)
    ((module_c4)) && clients+=(module-c4)
    clients+=(curl curl-Z4 lftp lftp-P4 rclone rclone-t4 ftp-floor size-floor)
  fi
  # Each ratio: its name, the client measured, and the clients whose best it is taken to.
  local -a specs=("module / size-floor|module|size-floor" "module / ftp-floor|module|ftp-floor"
                  "module / curl|module|curl" "module / best of curl, lftp, rclone|module|curl lftp rclone")
  if [ "$kind" = small ] && ((module_c4)); then
    specs+=("module / module-c4 (speed-up)|module|module-c4"
            "module-c4 / best of lftp-P4, rclone-t4|module-c4|lftp-P4 rclone-t4"
            "module-c4 / curl-Z4|module-c4|curl-Z4")
  fi
  (cd "$source" && ls) >"$work/names"
  (cd "$source" && find . -type f -printf '%P\n' | sort) >"$work/files"
  (cd "$source" && find . -type f -printf '%P %s\n' | sort) >"$work/manifest"
  local files bytes
  files=$(wc -l <"$work/files")
  bytes=$(awk '{ s += $2 } END { print s + 0 }' "$work/manifest")
  echo
  echo "== $label: the link, then $wan_reps repetitions ($(load))"
  local rtt rtt_lo rtt_hi after congestion
  if ! wan_up "$delay" "$loss" || ! read -r rtt rtt_lo rtt_hi < <(wan_round_trip) || [ -z "$rtt" ]; then
    echo "  the WAN could not be built or did not answer" >&2
    wan_down
    setup_failed=1; tables+=("$label: the WAN could not be built"); return
  fi
  echo "  round trip: median $rtt ms (min $rtt_lo, max $rtt_hi), $set_rtt ms set"
  # The link must be the one set: no shorter, and longer only by what a busy machine adds.
  if ! awk -v m="$rtt" -v s="$set_rtt" 'BEGIN { exit !(m >= s * 0.98 && m <= s * 1.25 + 2) }'; then
    echo "  the round trip is $rtt ms where $set_rtt ms was set: not measured" >&2
    wan_down
    setup_failed=1; tables+=("$label: round trip $rtt ms where $set_rtt ms was set; not measured"); return
  fi
  congestion=$(ip netns exec "$wan_client_ns" sysctl -n net.ipv4.tcp_congestion_control)

  declare -A cmds=() walls=() cpus=() rss=() ratios=()
  local rep i k client name num dens best check
  local n=${#clients[@]}
  for ((rep = 0; rep < wan_reps; rep++)); do
    declare -A this=()
    for ((i = 0; i < n; i++)); do
      client=${clients[$(((i + rep) % n))]}
      clear_server
      : >"$work/logged.log"
      check=sizes
      ((rep)) || check=whole
      if ! upload "$client" wan "$c" || ! arrived "$client" wan "$c" "$check"; then
        echo "  $client: the files did not arrive whole" >&2
        failed=1; tables+=("$label: upload failed"); clear_server; wan_down; return
      fi
      if ((rep == 0)); then
        cmds[$client]=$(commands_in_log | awk -v n="$files" '{ s += $2 } END { printf "%.2f", s / n }')
        echo "  $client commands: $(commands_in_log | tr '\n' ' ')"
      fi
      walls[$client]+="$last_wall "; cpus[$client]+="$last_cpu "; rss[$client]+="$last_rss "
      this[$client]=$last_wall
    done
    for ((k = 0; k < ${#specs[@]}; k++)); do
      IFS='|' read -r name num dens <<<"${specs[$k]}"
      # shellcheck disable=SC2086  # the clients are words
      best=$(for client in $dens; do echo "${this[$client]}"; done | minimum)
      ratios[$k]+="$(awk -v m="${this[$num]}" -v b="$best" 'BEGIN { print m / b }') "
    done
    unset this
  done
  for client in "${clients[@]}"; do printf '  %-10s %s\n' "$client" "${walls[$client]}"; done
  read -r after _ < <(wan_round_trip) || after="?"
  wan_down

  local table med lo hi cpu peak per_file last_column="RTTs/file"
  [ "$kind" = big ] && last_column="MiB/s"
  table="$label: $files file(s), $wan_reps repetitions, $(load)"$'\n'
  table+="link: wirefilter -d $delay ($delay ms each way)$( [ "$loss" = 0 ] ||
    echo ", -l $loss ($loss % of the packets lost each way)");"
  table+=" round trip by NOOP, median of 20: $rtt ms (min $rtt_lo, max $rtt_hi) before, $after ms after;"
  table+=" TCP congestion control $congestion"$'\n'
  [ "$kind" = small ] && [ -n "$c4_note" ] && table+="$c4_note"$'\n'
  table+=$(printf '%-10s %9s %9s %9s %9s %9s %9s %9s %9s' client "median s" "min s" "max s" "CPU s" "peak RSS" \
             "cmds/file" "ms/file" "$last_column")$'\n'
  for client in "${clients[@]}"; do
    read -r med lo hi < <(tr ' ' '\n' <<<"${walls[$client]}" | grep . | stats)
    cpu=$(tr ' ' '\n' <<<"${cpus[$client]}" | grep . | median)
    peak=$(tr ' ' '\n' <<<"${rss[$client]}" | grep . | maximum)
    per_file=$(awk -v m="$med" -v n="$files" 'BEGIN { print m * 1000 / n }')
    table+=$(printf '%-10s %9.3f %9.3f %9.3f %9.3f %6.1f MiB %9s %9.1f %9.2f' "$client" "$med" "$lo" "$hi" "$cpu" \
               "$(awk -v r="$peak" 'BEGIN { print r / 1024 }')" "${cmds[$client]}" "$per_file" \
               "$(awk -v p="$per_file" -v r="$rtt" -v b="$bytes" -v m="$med" -v k="$kind" \
                    'BEGIN { print (k == "big" ? b / m / 1048576 : p / r) }')")$'\n'
  done
  for ((k = 0; k < ${#specs[@]}; k++)); do
    IFS='|' read -r name num dens <<<"${specs[$k]}"
    read -r med lo hi < <(tr ' ' '\n' <<<"${ratios[$k]}" | grep . | stats)
    table+=$(printf '%-40s median %6.3f  min %6.3f  max %6.3f' "$name" "$med" "$lo" "$hi")$'\n'
  done
  tables+=("${table%$'\n'}")
  clear_server
}

# form count: one upload of the memory case's files of that count to a fresh server, the
# module given them as names ("names", run in their folder), as absolute paths ("absolute")
# or as their folder ("folder"), or lftp's mput ("lftp"); true when all of them arrived.
memory_upload() {
  local form=$1 count=$2 source=$work/src/memory/files$2
  local -a names command
  mapfile -t names < <(cd "$source" && ls)
  case "$form" in
    names) command=("$host" --store "$work/store-timed" upload "${names[@]}") ;;
    absolute) command=("$host" --store "$work/store-timed" upload "${names[@]/#/$source/}") ;;
    folder) command=("$host" --store "$work/store-timed" upload "$source") ;;
    lftp)
      {
        echo "set cmd:fail-exit yes; set net:max-retries 1; set ftp:passive-mode yes; set xfer:clobber yes"
        echo "open -u anonymous,bench@localhost -p $port_timed 127.0.0.1"
        echo "mput -O up ${names[*]}"
      } >"$work/lftp.script"
      command=(lftp -f "$work/lftp.script") ;;
  esac
  (cd "$source" && HOME="$work/home" serve timed "$timed" "$work/report" "${command[@]}") >/dev/null 2>"$work/tool.log" ||
    { echo "  $form, $count files: the upload failed:" >&2; sed 's/^/    /' "$work/tool.log" | head -n 20 >&2; return 1; }
  read -r last_wall last_cpu last_rss <"$work/report"
  [ "$(find "$work/timed/up" -type f | wc -l)" = "$count" ]
}

run_memory_case() {
  local label=${case_label[memory]} form count rep key memory_reps=$((reps < 3 ? reps : 3))
  local forms=(names absolute folder lftp)
  declare -A peak=()
  echo
  echo "== $label: $memory_reps repetitions ($(load))"
  for count in 100 20000; do
    for ((rep = 0; rep < memory_reps; rep++)); do
      for form in "${forms[@]}"; do
        clear_server
        if ! memory_upload "$form" "$count"; then
          echo "  $form, $count files: not every file arrived" >&2
          failed=1; tables+=("$label: upload failed"); clear_server; return
        fi
        echo "  $form, $count files: ${last_wall} s, peak RSS $last_rss KiB"
        key=$form-$count
        if [ -z "${peak[$key]:-}" ] || [ "$last_rss" -gt "${peak[$key]}" ]; then peak[$key]=$last_rss; fi
      done
    done
  done
  # What the paths themselves take, per file, on the way from the arguments to the list.
  local name_bytes path_bytes
  name_bytes=$(cd "$work/src/memory/files20000" && ls | awk '{ s += length($0) } END { print s / NR }')
  path_bytes=$(awk -v n="$name_bytes" -v d="${#work}" 'BEGIN { print n + d + 23 }')  # "/src/memory/files20000/"
  local table
  table="$label: $memory_reps repetitions, the largest peak of each, $(load)"$'\n'
  table+=$(printf '%-18s %12s %12s %10s %10s %12s' client "100 files" "20000 files" "growth" "per file" \
             "paths/file")$'\n'
  local bytes
  for form in "${forms[@]}"; do
    case "$form" in
      names) bytes=$(awk -v n="$name_bytes" 'BEGIN { printf "%.0f B", (n + 1) + (n + 2) * 2 }') ;;
      absolute) bytes=$(awk -v n="$path_bytes" 'BEGIN { printf "%.0f B", (n + 1) + (n + 2) * 2 }') ;;
      *) bytes="-" ;;
    esac
    table+=$(awk -v f="module ($form)" -v a="${peak[$form-100]}" -v b="${peak[$form-20000]}" -v p="$bytes" \
               'BEGIN { if (f == "module (lftp)") f = "lftp mput";
                        printf "%-18s %8.1f MiB %8.1f MiB %6.2f MiB %8.0f B %12s", f, a / 1024, b / 1024,
                               (b - a) / 1024, (b - a) * 1024 / 19900, p }')$'\n'
  done
  tables+=("${table%$'\n'}")
  clear_server
}

run_rate_case() {
  local label=${case_label[rate]} client rep key source=$work/src/rate rate_reps=$((reps < 3 ? reps : 3))
  local -a clients=(module curl curl-capped)
  ((module_capped)) && clients=(module module-capped curl curl-capped)
  local bytes
  bytes=$(stat -c %s "$source/rate.bin")
  declare -A walls=() cpus=()
  echo
  echo "== $label: $rate_reps repetitions ($(load))"
  ((module_capped)) || echo "  module with rate-limit: not measurable yet (postencode-host set rate-limit is refused)"
  for ((rep = 0; rep < rate_reps; rep++)); do
    for client in "${clients[@]}"; do
      local -a command
      case "$client" in
        module) command=("$host" --store "$work/store-timed" upload rate.bin) ;;
        module-capped) command=("$host" --store "$work/store-capped" upload rate.bin) ;;
        curl) command=(curl -q --silent --show-error -T rate.bin "ftp://127.0.0.1:$port_timed/up/") ;;
        curl-capped) command=(curl -q --silent --show-error --limit-rate "${rate_cap_kib}K" -T rate.bin
                              "ftp://127.0.0.1:$port_timed/up/") ;;
      esac
      clear_server
      if ! (cd "$source" && HOME="$work/home" serve timed "$timed" "$work/report" "${command[@]}") >/dev/null 2>"$work/tool.log" ||
         ! cmp -s "$source/rate.bin" "$work/timed/up/rate.bin"; then
        echo "  $client: the upload failed:" >&2
        sed 's/^/    /' "$work/tool.log" | head -n 20 >&2
        failed=1; tables+=("$label: upload failed"); clear_server; return
      fi
      read -r last_wall last_cpu last_rss <"$work/report"
      echo "  $client: $last_wall s, CPU $last_cpu s"
      walls[$client]+="$last_wall "; cpus[$client]+="$last_cpu "
    done
  done
  local table med lo hi cpu
  table="$label: $rate_reps repetitions, the cap ${rate_cap_kib} KiB/s, $(load)"$'\n'
  table+=$(printf '%-14s %9s %9s %9s %12s %10s %12s' client "median s" "min s" "max s" "rate MiB/s" "rate/cap" \
             "CPU ms/MiB")$'\n'
  declare -A per_mib=()
  for client in "${clients[@]}"; do
    read -r med lo hi < <(tr ' ' '\n' <<<"${walls[$client]}" | grep . | stats)
    cpu=$(tr ' ' '\n' <<<"${cpus[$client]}" | grep . | median)
    per_mib[$client]=$(awk -v c="$cpu" -v b="$bytes" 'BEGIN { print c * 1000 / (b / 1048576) }')
    table+=$(awk -v n="$client" -v m="$med" -v l="$lo" -v h="$hi" -v b="$bytes" -v k="$rate_cap_kib" \
               -v p="${per_mib[$client]}" -v capped="$([[ $client == *capped ]] && echo 1 || echo 0)" \
               'BEGIN { r = b / m / 1048576; printf "%-14s %9.3f %9.3f %9.3f %12.2f %10s %12.3f", n, m, l, h, r,
                        capped ? sprintf("%.3f", r * 1024 / k) : "-", p }')$'\n'
  done
  local base
  for client in module-capped curl-capped; do
    [ -n "${walls[$client]:-}" ] || continue
    base=${client%-capped}
    table+=$(awk -v n="$client" -v a="${per_mib[$client]}" -v b="${per_mib[$base]}" \
               'BEGIN { printf "%s CPU per byte / uncapped %6.3f", n, (b > 0 ? a / b : 0) }')$'\n'
  done
  tables+=("${table%$'\n'}")
  clear_server
}

for c in "${case_list[@]}"; do
  case "$c" in
    wan*) run_wan_case "$c" ;;
    memory) run_memory_case ;;
    rate) run_rate_case ;;
    *) run_case "$c" ;;
  esac
done

echo
echo "Uploads to vsftpd $FTP_VSFTPD_VERSION on 127.0.0.1, $network_note;" \
     "server root, settings store and source files on $fs_type ($fs_source, $fs_target)$fs_note."
echo "Clients: module = postencode-host upload ($revision)," \
     "$(curl --version | head -n 1 | cut -d' ' -f1-2), lftp $(lftp --version | head -n 1 | awk '{ print $4 }')," \
     "ncftpput $(dpkg-query -W -f='${Version}' ncftp 2>/dev/null || echo '?')$( ((wan)) &&
       echo ", $(rclone version 2>/dev/null | head -n 1) (its FTP backend)")."
((wan)) && echo "WAN cases: vsftpd at $wan_server_address in a network namespace, the clients at" \
  "$wan_client_address in another, joined by vde_switch and wirefilter" \
  "(vde2 $(dpkg-query -W -f='${Version}' vde2 2>/dev/null || echo '?')); one vsftpd a case, a fresh session every connection."
echo "The module ran as postencode-host ${BENCH_HOST_OPTIONS:-(with its transfer-events service)} upload."
echo "Wall and CPU (user + system) time in seconds; the module's ratios are taken per repetition."
for table in "${tables[@]}"; do echo; echo "$table"; done

echo
echo "Micro-benchmarks:"
"$micro"

if ((failed)); then
  echo "bench/run.sh: an upload failed" >&2
  exit 1
fi
if ((setup_failed)); then
  echo "bench/run.sh: a WAN case could not be measured" >&2
  exit 2
fi
