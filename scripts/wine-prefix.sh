#!/bin/sh
# Makes the Wine prefix of a build tree once, and keeps a wineserver running
# for the tests so each program starts quickly.
set -eu
prefix=$1
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$prefix"
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w
fi
wineserver -p 600 >/dev/null 2>&1 || true
