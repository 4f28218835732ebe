#!/usr/bin/env python3
"""The driver in real firmware over other kinds of disk: NVMe, USB mass storage
on xHCI, and virtio with 4 KiB logical sectors.

Usage: disk_kinds_test.py EFI_DIR WORK [ARCH], ARCH x64 (default), aa64 or ia32.

One OVMF boot: the FAT boot volume on virtio, then an NVMe disk with a GPT, a
USB stick with an MBR and a virtio disk with 4 KiB logical sectors and a GPT
counted in them, each holding an ext4 partition with 1 KiB blocks (so a block
is a quarter of a sector on the last). The shell loads the driver; each
partition must get a mapping on its own device, and manifest.efi, walking
every volume through the file protocol, must see each tree byte for byte as
its source (sizes and CRC-32 of every file).
"""

import os
import shutil
import struct
import sys
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "corpus"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "firmware"))
import corpus  # noqa: E402
from firmware_test import Checks, manifest_volumes, parse_map, sha256  # noqa: E402
from qemu import MACHINES, QemuError, Shell, driver_name, make_fat_image  # noqa: E402

LINUX_DATA = uuid.UUID("0FC63DAF-8483-4772-8E79-3D69D8477DE4")
PART_START = 1 << 20
# Per disk: label, QEMU disk kind, partition table, logical sector size, and
# what names the device in the shell's device paths.
DISKS = [("QUVNVME", "nvme", "gpt", 512, "/NVMe("),
         ("QUVUSB", "usb", "mbr", 512, "/USB("),
         ("QUVSECT4K", "virtio-4k", "gpt", 4096, "Pci(0x5,0x0)/HD(")]


def write_mbr(disk, first, sectors):
    """An MBR with one Linux partition (type 0x83) of 512-byte sectors."""
    mbr = bytearray(512)
    mbr[446:462] = struct.pack("<BBBBBBBBII", 0, 0, 2, 0, 0x83, 0xFF, 0xFF, 0xFF, first, sectors)
    mbr[510:512] = b"\x55\xaa"
    with open(disk, "r+b") as f:
        f.write(mbr)


def build_disk(work, label, table, sector, seed):
    """A disk whose one partition, 1 MiB in, is an ext4 volume with 1 KiB
    blocks holding the corpus's common tree and a few MiB of random data.
    Returns the source root and the image."""
    folder = os.path.join(work, label)
    shutil.rmtree(folder, ignore_errors=True)
    root = os.path.join(folder, "root")
    os.makedirs(root)
    corpus.common_tree(root, seed)
    corpus.write(f"{root}/data/random.bin", corpus.pattern(5 * 1024 * 1024 + 333, seed))
    corpus.write(f"{root}/{label.lower()}.txt", f"{label} read through quvext\n".encode())
    volume = os.path.join(folder, "volume.img")
    corpus.mke2fs(volume, root, ["-t", "ext4", "-b", "1024", "-L", label], "16M")
    image = os.path.join(folder, "disk.img")
    size = os.path.getsize(volume)
    with open(image, "wb") as out, open(volume, "rb") as src:
        out.seek(PART_START)
        shutil.copyfileobj(src, out)
        out.truncate(PART_START + size + PART_START)
    first, last = PART_START // sector, (PART_START + size) // sector - 1
    if table == "gpt":
        corpus.write_gpt(image, [(first, last, LINUX_DATA, label.lower())], sector)
    else:
        write_mbr(image, first, last - first + 1)
    os.remove(volume)
    return root, image


def main():
    efi_dir, work = sys.argv[1], sys.argv[2]
    arch = sys.argv[3] if len(sys.argv) > 3 else "x64"
    os.makedirs(work, exist_ok=True)
    checks = Checks()
    disks = []
    roots = {}
    for seed, (label, kind, table, sector, _) in enumerate(DISKS, 31):
        roots[label], image = build_disk(work, label, table, sector, seed)
        disks.append((image, kind))
    boot_image = os.path.join(work, "boot.img")
    manifest = f"manifest{MACHINES[arch]['suffix']}.efi"
    make_fat_image(boot_image, 16, {"quvext.efi": os.path.join(efi_dir, driver_name(arch)),
                                    "manifest.efi": os.path.join(efi_dir, manifest)})
    before = {image: sha256(image) for image, _ in disks}

    shell = Shell(work, boot_image, disks, arch=arch)
    try:
        shell.expect(r"Shell> $", 180)
        out = shell.run("load fs0:\\quvext.efi")
        checks.check("Success" in out, "load of the driver succeeds", out)
        shell.run("connect -r", timeout=180)
        mappings = parse_map(shell.run("map -r"))
        for label, kind, table, _, device in DISKS:
            found = [name for name, path in mappings.items() if name.startswith("FS")
                     and device in path and f"HD(1,{table.upper()}" in path]
            checks.check(len(found) == 1,
                         f"the ext4 partition ({table.upper()}) on the {kind} disk gets a mapping",
                         str(mappings))
            if found:
                out = shell.run(f"type {found[0]}:\\{label.lower()}.txt")
                checks.check(f"{label} read through quvext" in out,
                             f"type reads a file on the {kind} disk", out)
        out = shell.run("fs0:\\manifest.efi", timeout=600)
        volumes = manifest_volumes(out)
        for label, kind, _, sector, _ in DISKS:
            got = volumes.get(label)
            want = corpus.source_manifest(roots[label])
            detail = ""
            if got != want:
                detail = ("missing: " + "\n".join(sorted(set(want) - set(got or []))[:10]) +
                          "\nextra: " + "\n".join(sorted(set(got or []) - set(want))[:10]))
            checks.check(got == want, f"manifest.efi equals the source on the {kind} disk "
                         f"({sector}-byte sectors, 1 KiB blocks)", detail)
        shell.process.stdin.write(b"reset -s\r")
        shell.process.stdin.flush()
    except QemuError as error:
        checks.check(False, "firmware session", str(error))
    finally:
        shell.close()
    for image, kind in disks:
        checks.check(sha256(image) == before[image], f"the {kind} disk is unchanged")

    print(f"{checks.passed} passed, {checks.failed} failed")
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
