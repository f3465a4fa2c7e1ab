#!/usr/bin/env bash
# The real FTP servers that the tests and the benchmarks start as their own processes:
# Debian's vsftpd, and proftpd from proftpd-core (which ships its digest module,
# mod_digest, for HASH and XSHA256). They are unpacked from Debian's packages into a cache
# folder (apt-get download, dpkg -x), never installed: FTP server packages conflict with
# each other, so installing one would remove a server the user has, and its package would
# start a system service. Only the shared libraries they link against that are missing are
# installed, as Debian's library packages (they conflict with nothing).
#
#   scripts/test-servers.sh [DIR]      default: build/test-servers of the source tree
#
# Unpacks what DIR does not hold yet (once; remove DIR to take newer packages), then prints
# one shell assignment a line, which `eval "$(scripts/test-servers.sh)"` sets:
#   FTP_VSFTPD=DIR/vsftpd/usr/sbin/vsftpd            the vsftpd program
#   FTP_VSFTPD_VERSION=...                           its Debian version
#   FTP_PROFTPD=DIR/proftpd-core/usr/sbin/proftpd    the proftpd program
#   FTP_PROFTPD_MODULES=DIR/proftpd-core/usr/lib/proftpd
#                                                    its modules (ModulePath)
#   FTP_PROFTPD_VERSION=...
# The same lines are in DIR/servers.env. Exit status 0 when both servers are there, 1 when
# one could not be had (the reason on standard error).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build/test-servers}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
apt_options=(-o DPkg::Lock::Timeout=600)

# One unpacking at a time: build trees share the folder and their tests start side by side.
exec 8>"$dir/.lock"
flock 8

# unpack PACKAGE PROGRAM: DIR/PACKAGE holds the package's files once PROGRAM (a path in the
# package) is there; DIR/PACKAGE.version holds its version.
unpack() {
  local package=$1 program=$2
  local target=$dir/$package
  if [ -x "$target/$program" ] && [ -s "$target.version" ]; then
    return 0
  fi
  local download
  download=$(mktemp -d "$dir/.download.XXXXXX")
  # Run as root, apt fetches unsandboxed into a folder its own user cannot write; say so
  # rather than warn about it.
  local fetch=(apt-get "${apt_options[@]}" download "$package")
  [ -z "$sudo" ] && fetch=(apt-get "${apt_options[@]}" -o APT::Sandbox::User=root download "$package")
  if ! (cd "$download" && "${fetch[@]}" >/dev/null 2>&1); then
    # A fresh machine may not have the package lists yet.
    $sudo apt-get "${apt_options[@]}" update -qq >/dev/null
    (cd "$download" && "${fetch[@]}" >/dev/null) ||
      { rm -rf "$download"; echo "scripts/test-servers.sh: could not download $package" >&2; return 1; }
  fi
  local deb
  deb=$(ls "$download"/*.deb)
  rm -rf "$target" "$target.new"
  dpkg-deb -x "$deb" "$target.new"
  [ -x "$target.new/$program" ] ||
    { rm -rf "$download" "$target.new"; echo "scripts/test-servers.sh: $package has no $program" >&2; return 1; }

  # The shared libraries it links against: the lib* packages among its dependencies (the
  # first of each choice) that are not installed yet.
  local depends name libraries=()
  depends=$(dpkg-deb -f "$deb" Pre-Depends Depends | sed -n 's/^[A-Za-z-]*: //p' | tr '\n' ',')
  while read -r name; do
    [ -n "$name" ] || continue
    dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed" || libraries+=("$name")
  done < <(tr ',' '\n' <<<"$depends" | sed 's/|.*//; s/(.*//; s/:any//; s/ //g' | grep '^lib' || true)
  if ((${#libraries[@]})); then
    echo "installing the libraries $package needs: ${libraries[*]}" >&2
    DEBIAN_FRONTEND=noninteractive $sudo apt-get "${apt_options[@]}" install -y -qq --no-install-recommends --no-remove \
      "${libraries[@]}" >/dev/null
  fi

  dpkg-deb -f "$deb" Version >"$target.version"
  mv "$target.new" "$target"
  rm -rf "$download"
}

unpack vsftpd usr/sbin/vsftpd
unpack proftpd-core usr/sbin/proftpd
[ -f "$dir/proftpd-core/usr/lib/proftpd/mod_digest.so" ] ||
  { echo "scripts/test-servers.sh: proftpd-core has no mod_digest.so" >&2; exit 1; }

{
  printf 'FTP_VSFTPD=%q\n' "$dir/vsftpd/usr/sbin/vsftpd"
  printf 'FTP_VSFTPD_VERSION=%q\n' "$(cat "$dir/vsftpd.version")"
  printf 'FTP_PROFTPD=%q\n' "$dir/proftpd-core/usr/sbin/proftpd"
  printf 'FTP_PROFTPD_MODULES=%q\n' "$dir/proftpd-core/usr/lib/proftpd"
  printf 'FTP_PROFTPD_VERSION=%q\n' "$(cat "$dir/proftpd-core.version")"
} >"$dir/servers.env.new"
mv "$dir/servers.env.new" "$dir/servers.env"
cat "$dir/servers.env"
