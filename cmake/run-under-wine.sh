#!/bin/sh
# Runs a Windows program of the build under wine: run-under-wine.sh PREFIX WINE PROGRAM ARGS...
# The prefix is the build's own, wine's messages are off and its optional runtimes are not
# offered. Wine's Recycle Bin is the freedesktop.org trash of XDG_DATA_HOME, read when the
# program starts: a program that is not given one gets a fresh one of its own, removed when
# it ends, so that programs running side by side never share a trash.
prefix=$1
wine=$2
shift 2
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ -n "${XDG_DATA_HOME:-}" ]; then
  exec "$wine" "$@"
fi
data=$(mktemp -d "$(dirname "$prefix")/wine-data.XXXXXX") || exit 1
XDG_DATA_HOME=$data "$wine" "$@"
status=$?
rm -rf "$data"
exit $status
