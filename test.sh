#!/usr/bin/env bash
# Builds the driver (host library, tests, UEFI image) and runs every test,
# the AddressSanitizer/UndefinedBehaviorSanitizer build included, then sums
# the results up per group (the tests' CTest LABELS). Arguments go to ctest
# (say -L firmware, or -R corpus).
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j2
mkdir -p build/Testing
log=build/Testing/test-output.log
status=0
ctest --test-dir build --output-on-failure -j2 "$@" 2>&1 | tee "$log" || status=$?
python3 scripts/test_summary.py build "$log"
exit "$status"
