#!/usr/bin/env bash
# Sets everything up, builds the driver and its tools, and mounts a demo ext4
# volume through the driver on the simulated firmware.
set -euo pipefail
cd "$(dirname "$0")"

echo "==> Installing what is missing"
scripts/install-deps.sh
echo "==> Building (host library, tests, tools, build/efi/quvext.efi)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j2

echo "==> Making a demo ext4 volume with mke2fs -d"
demo=build/demo
rm -rf "$demo"
mkdir -p "$demo/root/docs" "$demo/root/boot"
echo "Hello from an ext4 volume, read by quvext." > "$demo/root/hello.txt"
seq 1 20000 > "$demo/root/docs/numbers.txt"
head -c 3000000 /dev/urandom > "$demo/root/boot/payload.bin"
mke2fs -q -F -t ext4 -L QUVDEMO -d "$demo/root" "$demo/demo.img" 16M

echo "==> Mounting it through the driver"
build/quvext "$demo/demo.img" info
echo
build/quvext "$demo/demo.img" ls -l /
echo
build/quvext "$demo/demo.img" cat /hello.txt
echo
echo "The UEFI driver image is build/efi/quvext.efi."
