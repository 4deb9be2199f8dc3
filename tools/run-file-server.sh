#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds orvix-file-server and serves one folder over HTTPS with
# nginx in the foreground until Ctrl-C. It prints the base url and the environment a launcher
# needs (see tests/services/README.md); the test CA goes to ORVIX_FILES_DIR (/tmp/orvix-files).
#   tools/run-file-server.sh ROOT [--port N]
#   BUILD_DIR        the build folder (build)
#   further arguments go to orvix-file-server
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 ROOT [--port N]" >&2
  exit 2
fi
root=$(realpath "$1")
shift
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target orvix-file-server
exec "$build/tests/services/orvix-file-server" --root "$root" \
  --certificates "${ORVIX_FILES_DIR:-/tmp/orvix-files}" "$@"
