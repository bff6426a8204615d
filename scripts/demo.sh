#!/bin/sh
# The whole updater on one machine: builds it for a loopback update server,
# publishes a signed sample update, serves it and runs the updater under
# Wine. Run it again and the versions are equal. --reset starts over.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
sh scripts/install-deps.sh
cmake --preset demo >/dev/null
cmake --build --preset demo -j"$(nproc)" >/dev/null
exec python3 scripts/demo.py "$@"
