#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and demonstrates with. Run as root
# (or through sudo); packages already present are not fetched again.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libcurl4-openssl-dev nettle-dev libglib2.0-dev libcli11-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-pyftpdlib python3-openssl openssl vsftpd curl
  dpkg-dev man-db zsh
  clang libclang-rt-14-dev clang-format
  g++-mingw-w64-x86-64-posix wine64 wine
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi
