#!/bin/sh
# The whole updater on one machine: builds it for a loopback update server,
# publishes a signed sample update, serves it and runs the updater under
# Wine. Run it again and the versions are equal. --reset starts over.
set -eu
cd "$(dirname "$0")/.."
sh scripts/build.sh demo
exec python3 samples/demo.py "$@"
