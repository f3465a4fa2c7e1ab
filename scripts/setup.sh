#!/usr/bin/env bash
# Installs the Debian packages that the build and the demo need, and nothing else: no FTP
# server (the demo's is the project's own, on pyftpdlib), no compiler of another platform.
# Run as root (or through sudo); packages already present are not fetched again, and
# nothing is removed.
#
#   scripts/setup.sh            the build and the demo (scripts/demo.sh runs this)
#   scripts/setup.sh --tests    and what the tests need besides (scripts/test.sh runs this):
#                               GoogleTest, clang and libFuzzer, clang-format, mingw-w64
#                               and wine for the Windows build, lintian, man-db, zsh, ...
#   scripts/setup.sh --bench    and what the benchmarks need besides (bench/run.sh)
#
# The real FTP servers the tests and benchmarks start (vsftpd, proftpd) are not among them:
# scripts/test-servers.sh unpacks them from their packages without installing them, so
# that a server the user has is never replaced.
set -euo pipefail

build=(
  build-essential cmake pkg-config gettext po4a
  libcurl4-openssl-dev nettle-dev libglib2.0-dev libcli11-dev nlohmann-json3-dev
  python3-pyftpdlib
)
tests=(
  libgtest-dev libgmock-dev
  python3-openssl openssl
  dpkg-dev lintian man-db zsh locales
  systemd
  clang libclang-rt-14-dev clang-format
  g++-mingw-w64-x86-64-posix wine64 wine
)
bench=(
  libbenchmark-dev curl python3-openssl openssl
)

packages=("${build[@]}")
for option in "$@"; do
  case "$option" in
    --tests) packages+=("${tests[@]}") ;;
    --bench) packages+=("${bench[@]}") ;;
    *) echo "scripts/setup.sh: unknown option: $option (--tests or --bench)" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  # --no-remove: a package that would take another away (a conflict) fails the set-up instead.
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    --no-remove "${missing[@]}"
fi

# The tests run the program in French and German: their locales, made once if missing
# (numbers are written as a locale says only where the C library has that locale).
if [[ " $* " == *" --tests "* ]]; then
  for locale in fr_FR de_DE; do
    if ! locale -a 2>/dev/null | grep -qx "$locale.utf8"; then
      sudo=""
      [ "$(id -u)" -eq 0 ] || sudo="sudo"
      echo "making the locale $locale.UTF-8"
      $sudo localedef -i "$locale" -f UTF-8 "$locale.UTF-8"
    fi
  done
fi
