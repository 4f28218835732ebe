#!/usr/bin/env bash
# ./run.sh [IMAGE]
# Sets everything up, builds the driver, and runs it in real firmware (OVMF in
# QEMU). Without IMAGE it boots Linux from a demo ext4 volume through the
# driver; with IMAGE it shows map, vol and ls of that volume and, from a
# terminal, leaves you at the EFI shell (quit QEMU with Ctrl-A then X).
set -euo pipefail
cd "$(dirname "$0")"

if [ "$#" -gt 1 ]; then
  echo "usage: ./run.sh [IMAGE]" >&2
  exit 2
fi
if [ "$#" -eq 1 ] && { [ ! -f "$1" ] || [ ! -r "$1" ]; }; then
  echo "run.sh: $1: not a readable file" >&2
  exit 2
fi
image=()
if [ "$#" -eq 1 ]; then
  image=("$(cd "$(dirname "$1")" && pwd)/$(basename "$1")")
fi

echo "==> Installing what is missing"
scripts/install-deps.sh
echo "==> Building (host library, tests, tools, build/efi/quvext.efi)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j2
python3 tools/firmware/run_in_qemu.py build/efi build/run "${image[@]}"
