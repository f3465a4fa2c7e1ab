#!/usr/bin/env bash
# Configures and builds one variant into build/<variant>: release (the demo's), asan (the
# test build, AddressSanitizer and UndefinedBehaviorSanitizer) or tsan (ThreadSanitizer).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
variant=${1:-release}
case "$variant" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DFTP_BUILD_TESTS=OFF) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DFTP_SANITIZE=address,undefined) ;;
  tsan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DFTP_SANITIZE=thread) ;;
  bench) flags=(-DCMAKE_BUILD_TYPE=Release -DFTP_BUILD_TESTS=OFF -DFTP_BUILD_BENCH=ON) ;;
  *) echo "unknown variant: $variant" >&2; exit 2 ;;
esac
jobs=${FTP_JOBS:-$(nproc)}  # FTP_JOBS caps it on a shared machine
cmake -S "$top" -B "$top/build/$variant" "${flags[@]}" >/dev/null
cmake --build "$top/build/$variant" -j"$jobs"
