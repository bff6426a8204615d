#!/bin/sh
# Makes the Wine prefix of a build tree once, and keeps a wineserver with
# Wine's own services running for the tests, so each program starts quickly.
set -eu
prefix=$1
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$prefix"
  wineboot --init </dev/null >/dev/null 2>&1 || true
  wineserver -w
fi
wineserver -p 600 </dev/null >/dev/null 2>&1 || true
# Start Wine's services now, with none of our output: a test program that
# started them would hand its output pipe on to them, and ctest would wait
# for that pipe to close until the services end.
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
