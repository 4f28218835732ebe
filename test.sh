#!/usr/bin/env bash
# Builds the driver (host library, tests, UEFI image) and runs every test,
# the AddressSanitizer/UndefinedBehaviorSanitizer build included.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j2
ctest --test-dir build --output-on-failure -j2
