#!/usr/bin/env bash
# Fails when a C++ source of the module, the reference host, the tests or the benchmarks is
# not laid out as .clang-format says, and names each such file with the first lines that
# differ. Run from anywhere; clang-format comes with the test command's packages.
#
#   scripts/check_format.sh          check
#   scripts/check_format.sh --fix    rewrite the files in place instead
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
formatter=${CLANG_FORMAT:-clang-format}
if ! command -v "$formatter" >/dev/null; then
  echo "scripts/check_format.sh: $formatter is not installed (scripts/test.sh installs it)" >&2
  exit 2
fi
folders=(MediaIO reference-host tests bench)
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- "${folders[@]/%//*.cpp}" "${folders[@]/%//*.h}")
else
  mapfile -t files < <(find "${folders[@]}" -name '*.cpp' -o -name '*.h' | sort)
fi
if [ "${1:-}" = --fix ]; then
  "$formatter" -i "${files[@]}"
  exit
fi
bad=0
scratch=$(mktemp)
trap 'rm -f "$scratch"' EXIT
for file in "${files[@]}"; do
  [ -f "$file" ] || continue
  if ! "$formatter" "$file" | diff -u --label "$file" --label "$file (formatted)" "$file" - >"$scratch" 2>&1; then
    bad=$((bad + 1))
    echo "not formatted: $file"
    sed -n '3,12p' "$scratch" | sed 's/^/    /'
  fi
done
if ((bad)); then
  echo "$bad of ${#files[@]} files are not formatted; scripts/check_format.sh --fix formats them"
  exit 1
fi
echo "${#files[@]} files formatted as .clang-format says"
