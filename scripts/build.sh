#!/bin/sh
# Installs what is missing, then configures and builds one preset:
#   scripts/build.sh test|demo|release
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
sh scripts/install-deps.sh
cmake --preset "$1" >/dev/null
cmake --build --preset "$1" -j"$(nproc)" >/dev/null
