#!/usr/bin/env bash
# ./run.sh [IMAGE]
# Sets everything up, builds the driver image and the quvext tool, and runs
# the driver in real firmware (OVMF in QEMU). Without IMAGE it boots Linux
# from a demo ext4 volume through the driver; with IMAGE it shows map, vol
# and ls of that volume and, from a terminal, leaves you at the EFI shell
# (quit QEMU with Ctrl-A then X).
set -euo pipefail
cd "$(dirname "$0")"

# The release, from the project line of CMakeLists.txt.
version=$(sed -n 's/^project(quvext VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)

usage() {
  cat <<TEXT
usage: ./run.sh [IMAGE]

Builds the quvext UEFI driver ${version} (build/efi/quvext.efi) and the quvext
tool (build/quvext, which shows a disk image as firmware will see it), and runs
the driver in real firmware: OVMF's EFI shell in QEMU. Missing Debian packages
are installed first.

  ./run.sh         boots Linux from a demo ext4 volume through the driver
                   (the kernel and busybox come from Debian's packages,
                   fetched once into ~/.cache/quvext)
  ./run.sh IMAGE   attaches IMAGE (an ext2/3/4 volume, or a whole disk with
                   an MBR or GPT partition table) as a read-only snapshot,
                   loads the driver and shows map, vol and ls of the volumes
                   it mounts; from a terminal you then stay at the EFI shell
                   (quit QEMU with Ctrl-A then X)

The last line says what came up ("quvext booted Linux 6.1.0-58-amd64 from the
demo ext4 volume", "quvext mounted fs1: (rootfs, ext4)", or "no ext volume
found on IMAGE"); the exit code is non-zero when nothing was mounted, Linux
did not start or QEMU failed.
TEXT
}

if [ "$#" -eq 1 ] && { [ "$1" = "--help" ] || [ "$1" = "-h" ]; }; then
  usage
  exit 0
fi
if [ "$#" -gt 1 ] || { [ "$#" -eq 1 ] && [ "${1:0:1}" = "-" ]; }; then
  usage >&2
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
echo "==> Building the driver image build/efi/quvext.efi and the tool build/quvext"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j2 --target quvext_efi quvext
python3 tools/firmware/run_in_qemu.py build/efi build/run "${image[@]}"
