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
# Wine has no Arial: it would draw the window's text in a monospace face.
# Liberation Sans (Debian's fonts-liberation) has Arial's metrics, so the
# window looks and measures as on Windows.
if [ ! -f "$prefix/.arial-replaced" ]; then
  wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v Arial /t REG_SZ /d 'Liberation Sans' /f \
    </dev/null >/dev/null 2>&1 && touch "$prefix/.arial-replaced"
fi
# Wine draws the caption buttons with the Marlett font; Debian's fonts-wine
# has it, but Wine takes it only from the prefix's Fonts folder: without it
# the close button shows as the letter "r".
if [ ! -f "$prefix/drive_c/windows/Fonts/marlett.ttf" ] && [ -f /usr/share/wine/fonts/marlett.ttf ]; then
  mkdir -p "$prefix/drive_c/windows/Fonts"
  cp /usr/share/wine/fonts/marlett.ttf "$prefix/drive_c/windows/Fonts/"
fi
# Start Wine's services now, with none of our output: a test program that
# started them would hand its output pipe on to them, and ctest would wait
# for that pipe to close until the services end.
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
# Likewise Wine's desktop, which the first program with a window starts and
# which lives while any window does: with tests side by side, a test that
# started it would keep ctest waiting for as long as another test holds a
# window. A window held from here keeps it up for the whole run, started
# with none of our output (tests/CMakeLists.txt lets it go at the end).
holder=${2:-}
pidfile="$prefix/desktop-holder.pid"
if [ -n "$holder" ] && [ -n "${DISPLAY:-}" ]; then
  if [ ! -f "$pidfile" ] || ! kill -0 "$(cat "$pidfile")" 2>/dev/null; then
    rm -f "$prefix/desktop-holder.out"
    wine "$holder" hold </dev/null >"$prefix/desktop-holder.out" 2>/dev/null &
    echo $! > "$pidfile"
  fi
  # The holder says so once its window is up, and with it the desktop.
  tries=0
  while ! grep -q "^ready=1" "$prefix/desktop-holder.out" 2>/dev/null && [ $tries -lt 300 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
fi
