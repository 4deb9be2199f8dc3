#!/usr/bin/env bash
# Runs a fuzz target over its seed corpus, then for SECONDS more on new inputs.
#   run-fuzzer.sh TARGET SEEDS WORK [SECONDS]
# New inputs go to WORK/corpus (the seeds are never written); a failing input is kept as
# WORK/crash-*, leak-*, timeout-* or oom-*, and the run fails.
set -euo pipefail
target=$1 seeds=$2 work=$3 seconds=${4:-30}
rm -rf "$work"
mkdir -p "$work/corpus"
exec "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/corpus" "$seeds"
