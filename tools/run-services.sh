#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds the local update, authentication and logging services and
# runs them in the foreground until Ctrl-C. They print the environment a launcher needs to reach
# them (see tests/services/README.md); the test CA goes to ORVIX_LOCAL_DIR (/tmp/orvix-local).
#   BUILD_DIR        the build folder (build)
#   further arguments go to orvix-services (e.g. --config FILE, --update-port N)
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target orvix-services
exec "$build/tests/services/orvix-services" --config tests/services/example-update.txtpb \
  --certificates "${ORVIX_LOCAL_DIR:-/tmp/orvix-local}" "$@"
