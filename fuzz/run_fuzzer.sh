#!/usr/bin/env bash
# Runs the fuzzer for SECONDS on the corpus kept in WORK/corpus, which it
# starts from the given folders of seeds on its first run. Inputs that fail
# (crash, sanitizer report, failed check, leak, over 10 s) land in
# WORK/artifacts, and inputs slower than a second there as slow-unit-*; copy
# them into fuzz/regressions.
# usage: run_fuzzer.sh FUZZER WORK SECONDS SEED_DIR... [-- EXTRA_FUZZER_FLAGS...]
set -euo pipefail
fuzzer=$1 work=$2 seconds=$3
shift 3
dirs=()
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
  dirs+=("$1")
  shift
done
[ "$#" -gt 0 ] && shift
mkdir -p "$work/corpus" "$work/artifacts"
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -report_slow_units=1 -rss_limit_mb=2560 \
  -max_len=1048576 -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$@" \
  "$work/corpus" "${dirs[@]}"
