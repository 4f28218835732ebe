#!/usr/bin/env python3
"""run.sh's main job: the built driver in real firmware (OVMF in QEMU).

Without IMAGE: boots Linux from a demo ext4 volume through the driver and
shows the console. With IMAGE (an ext volume or a partitioned disk): loads the
driver, shows map, vol and ls of the volumes, and, from a terminal, leaves you
at the EFI shell prompt (quit QEMU with Ctrl-A then X).
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from linux_volume import LINUX_SCRIPT, MARKER, boot_volume, prepare_linux_volume  # noqa: E402
from qemu import qemu_command  # noqa: E402

IMAGE_SCRIPT = """@echo -off
echo "Loading the quvext driver from fs0:"
load fs0:\\quvext.efi
connect -r
echo "File systems after connecting the driver:"
map -r
for %v in fs1 fs2 fs3 fs4
  if exist %v:\\ then
    echo "==== %v: ===="
    vol %v:
    ls %v:\\
  endif
endfor
"""


def say(text):
    print(f"==> {text}", flush=True)


def main():
    efi_dir, work = sys.argv[1], sys.argv[2]
    image = sys.argv[3] if len(sys.argv) > 3 else None
    os.makedirs(work, exist_ok=True)
    interactive = sys.stdin.isatty() and sys.stdout.isatty()

    if image is None:
        say("Preparing a demo ext4 volume with a Linux kernel and an initramfs "
            "(downloaded once from Debian's packages)")
        disk = prepare_linux_volume(work)
        script = LINUX_SCRIPT
        say("Booting OVMF in QEMU: the EFI shell loads quvext.efi and starts Linux from the "
            "ext4 volume (software emulation: about half a minute)")
    else:
        if not os.path.isfile(image) or not os.access(image, os.R_OK):
            print(f"run.sh: {image}: not a readable file", file=sys.stderr)
            return 2
        disk = os.path.abspath(image)
        script = IMAGE_SCRIPT
        if not interactive:
            script += "reset -s\n"
        say(f"Booting OVMF in QEMU with {image} attached read-only (snapshot): the shell loads "
            "quvext.efi and shows map, vol and ls")
        if interactive:
            say("You stay at the EFI shell prompt afterwards; quit QEMU with Ctrl-A then X")
    boot = boot_volume(work, efi_dir, script)
    drives = [disk] if image is None else []
    extra = ["-nographic"]
    if image is not None:
        # The user's image is attached as a snapshot, so nothing can reach it.
        extra += ["-drive", f"file={disk},format=raw,if=virtio,snapshot=on"]
    command = qemu_command(work, boot, drives, extra)
    if interactive:
        return subprocess.run(command).returncode
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    seen_marker = False
    for raw in process.stdout:
        line = raw.decode("latin-1")
        sys.stdout.write(line)
        seen_marker = seen_marker or MARKER in line
    process.wait()
    if image is None and not seen_marker:
        print("run.sh: Linux did not come up; see the console above", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
