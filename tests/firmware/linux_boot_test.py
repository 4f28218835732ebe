#!/usr/bin/env python3
"""Boots Linux from an ext4 volume through quvext in QEMU/OVMF.

Usage: linux_boot_test.py EFI_DIR WORK [ARCH], ARCH x64 (default), aa64
(Debian's arm64 kernel on QEMU's virt machine with the AArch64 firmware) or
ia32 (Debian's 686 kernel, whose EFI stub runs on 32-bit UEFI).

The shell loads the driver and starts the kernel's EFI stub from the ext4
volume with initrd=, so both the kernel and the initrd are read through the
driver. The test passes when the initramfs's /init prints its marker.
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tools", "firmware"))
from linux_volume import MARKER, boot_volume, linux_script, prepare_linux_volume  # noqa: E402
from qemu import qemu_command  # noqa: E402


def main():
    efi_dir, work = sys.argv[1], sys.argv[2]
    arch = sys.argv[3] if len(sys.argv) > 3 else "x64"
    os.makedirs(work, exist_ok=True)
    volume = prepare_linux_volume(work, arch)
    boot = boot_volume(work, efi_dir, linux_script(arch), arch)
    log = os.path.join(work, "linux-serial.log")
    command = qemu_command(work, boot, [volume],
                           ["-display", "none", "-monitor", "none", "-serial", f"file:{log}"],
                           arch)
    try:
        subprocess.run(command, timeout=420, check=False)
    except subprocess.TimeoutExpired:
        pass
    with open(log, "rb") as f:
        text = f.read().decode("latin-1")
    if MARKER in text:
        line = next(l for l in text.splitlines() if MARKER in l)
        print(f"ok   {line.strip()}")
        print("1 passed, 0 failed")
        return 0
    print(f"FAIL Linux did not print its marker; the serial log is {log}")
    print("\n".join(text.splitlines()[-30:]))
    print("0 passed, 1 failed")
    return 1


if __name__ == "__main__":
    sys.exit(main())
