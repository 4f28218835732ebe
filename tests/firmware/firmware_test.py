#!/usr/bin/env python3
"""The built driver in real firmware: the UEFI shell in QEMU.

Usage: firmware_test.py EFI_DIR WORK [ARCH], ARCH x64 (default), aa64 or ia32.

Loads the architecture's driver image (quvext.efi, quvext-aa64.efi or
quvext-ia32.efi) from a FAT boot volume, connects it to a whole-disk
ext4 image, a GPT disk (FAT partition, then ext4) and a disk with no file
system, and checks what the shell sees: mappings, driver and controller names,
ls/type/vol, a large copy to FAT, refused writes, a walk with our manifest.efi,
disconnect/connect and unload; then, loaded again, an unload refused while a
failed copy holds a handle, with the volumes left readable.
"""

import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import uuid
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "corpus"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "firmware"))
import corpus  # noqa: E402
from qemu import MACHINES, QemuError, Shell, driver_name, fat_read, make_fat_image  # noqa: E402

BIG_SIZE = 24 * 1024 * 1024 + 4321


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, condition, what, detail=""):
        if condition:
            self.passed += 1
            print(f"ok   {what}")
        else:
            self.failed += 1
            print(f"FAIL {what}")
            if detail:
                print("     " + detail.strip().replace("\n", "\n     ")[:3000])
        return condition


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def big_file_pieces(seed):
    rng = random.Random(seed)
    pieces = []
    for offset in (0, 3 * 1024 * 1024 + 17, 9 * 1024 * 1024, 17 * 1024 * 1024 + 4095,
                   BIG_SIZE - 70000):
        pieces.append((offset, rng.randbytes(70000)))
    return pieces


def build_ext_volume(work):
    root = os.path.join(work, "ext-root")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    corpus.common_tree(root, 4242)
    corpus.write(f"{root}/hello.txt", b"Hello from ext4 through quvext.\n")
    corpus.sparse(f"{root}/big.bin", BIG_SIZE, big_file_pieces(7))
    image = os.path.join(work, "ext4.img")
    corpus.mke2fs(image, root, ["-t", "ext4", "-L", "QUVFW"], "64M")
    return root, image


def build_gpt_disk(work):
    folder = os.path.join(work, "gpt")
    shutil.rmtree(folder, ignore_errors=True)
    root = os.path.join(folder, "root")
    os.makedirs(root)
    image = os.path.join(folder, "disk.img")
    corpus.gpt_disk(image, root, folder, 99)
    return root, image


KIND_LABELS = ("QUVMETABG", "QUVINLINE", "QUVBIGALLOC")
CRYPT_LABEL = "QUVCRYPT"
# EFI_ACCESS_DENIED as manifest.efi prints it: the error bit is the top bit of
# a natural-width status, bit 31 on IA32.
ACCESS_DENIED = {"x64": "0x800000000000000f", "aa64": "0x800000000000000f",
                 "ia32": "0x000000008000000f"}


def build_volume_kinds_disk(work):
    """A GPT disk of one small volume per kind: meta_bg with inodes in several
    meta-groups, inline data, bigalloc, encrypted inodes (partitions 1-4), then
    a journal device and a volume with an unknown incompatible feature, which
    the driver refuses (5-6). Returns the image and {label: source root}."""
    folder = os.path.join(work, "kinds")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    roots = {label: os.path.join(folder, label) for label in KIND_LABELS + (CRYPT_LABEL,)}
    parts = []
    meta = os.path.join(folder, "meta.img")
    corpus.meta_bg_many_groups(meta, roots["QUVMETABG"], folder, 31, folders=8)
    subprocess.run(["e2label", meta, "QUVMETABG"], check=True, capture_output=True)
    parts.append(meta)
    for label, populate, args, size in (
            ("QUVINLINE", corpus.inline_tree, ["-I", "512", "-O", "inline_data"], "8M"),
            ("QUVBIGALLOC", corpus.common_tree, ["-O", "bigalloc", "-C", "16384"], "16M"),
            (CRYPT_LABEL, crypt_tree, ["-O", "encrypt"], "4M")):
        populate(roots[label], 77)
        image = os.path.join(folder, f"{label}.img")
        corpus.mke2fs(image, roots[label], ["-t", "ext4", "-L", label] + args, size)
        parts.append(image)
    for path in ("/locked-file", "/locked"):
        corpus.set_inode_flag(parts[-1], path, 0x800)
    journal = os.path.join(folder, "journal.img")
    subprocess.run(["mke2fs", "-q", "-F", "-O", "journal_dev", "-L", "QUVJDEV", journal, "4M"],
                   check=True, capture_output=True)
    unknown = os.path.join(folder, "unknown.img")
    corpus.mke2fs(unknown, roots[CRYPT_LABEL], ["-t", "ext4", "-L", "QUVUNKNOWN"], "4M")
    corpus.set_incompat(unknown, 0x800)
    parts += [journal, unknown]

    image = os.path.join(folder, "disk.img")
    first, table = 2048, []
    with open(image, "wb") as out:
        for path in parts:
            sectors = os.path.getsize(path) // 512
            with open(path, "rb") as src:
                out.seek(first * 512)
                shutil.copyfileobj(src, out)
            table.append((first, first + sectors - 1, uuid.UUID("0FC63DAF-8483-4772-8E79-3D69D8477DE4"),
                          os.path.basename(path)))
            first += sectors
        out.truncate((first + 34) * 512)
    corpus.write_gpt(image, table)
    return image, roots


def crypt_tree(root, seed):
    corpus.write(f"{root}/plain/file.txt", b"plain\n")
    corpus.write(f"{root}/plain/data.bin", corpus.pattern(5000, seed))
    corpus.write(f"{root}/locked-file", b"ciphertext")
    corpus.write(f"{root}/locked/inside", b"hidden")


def expected_crypt_manifest(root, arch):
    """What manifest.efi sees: the encrypted file and folder refuse to open."""
    lines = []
    for line in corpus.source_manifest(root):
        if line.startswith("F locked-file "):
            lines.append(f"ERROR open locked-file {ACCESS_DENIED[arch]}")
        elif line == "D locked":
            lines += [line, f"ERROR open locked {ACCESS_DENIED[arch]}"]
        elif not line.startswith("F locked/"):
            lines.append(line)
    return sorted(lines)


def check_volume_kinds(checks, mappings):
    """The refused kinds get no file system; the others do."""
    for partition in range(1, 5):
        checks.check(file_system_for(mappings, "0x6", partition) is not None,
                     f"volume kind {partition} of 4 gets a mapping", str(mappings))
    for partition, what in ((5, "journal device"), (6, "unknown incompatible feature")):
        checks.check(file_system_for(mappings, "0x6", partition) is None,
                     f"no mapping for a {what}", str(mappings))


def build_recovery_volume(work):
    """A volume that needs recovery, its journal's ring wrapped."""
    folder = os.path.join(work, "recovery")
    shutil.rmtree(folder, ignore_errors=True)
    root = os.path.join(folder, "root")
    os.makedirs(root)
    image = os.path.join(folder, "disk.img")
    corpus.recovery_volume(image, root, folder, 77, ["-t", "ext4", "-b", "1024", "-L", "QUVJRNL"],
                           "16M", "-c -v 3", wrap=True)
    return root, image


def expected_manifest(root):
    return corpus.source_manifest(root)


def decode_escapes(text):
    out = bytearray()
    i = 0
    while i < len(text):
        if text.startswith("\\x", i):
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            out += text[i].encode("latin-1")
            i += 1
    return out.decode("utf-8", "surrogateescape")


def manifest_volumes(output):
    """Parses manifest.efi output into {label: sorted lines}."""
    volumes = {}
    current = None
    for line in output.splitlines():
        line = line.strip()
        if line.startswith("VOLUME "):
            current = decode_escapes(line[7:])
            volumes[current] = []
        elif line == "END":
            current = None
        elif current is not None and line[:2] in ("D ", "F ", "ER"):
            volumes[current].append(decode_escapes(line))
    for label, lines in volumes.items():
        def key(entry):
            parts = entry.split(" ")
            path = " ".join(parts[1:]) if entry.startswith("D ") else " ".join(parts[1:-2])
            return path.encode("utf-8", "surrogateescape")
        volumes[label] = sorted(lines, key=key)
    return volumes


def parse_map(output):
    """{mapping name: device path} from 'map' output."""
    mappings = {}
    name = None
    for line in output.splitlines():
        match = re.match(r"\s*(FS\d+|BLK\d+):", line)
        if match:
            name = match.group(1)
            continue
        if name and line.strip().startswith("PciRoot"):
            mappings[name] = line.strip()
            name = None
    return mappings


def file_system_for(mappings, pci, partition=None):
    for name, path in mappings.items():
        if not name.startswith("FS") or f"Pci({pci},0x0)" not in path:
            continue
        if partition is None and "/HD(" not in path:
            return name
        if partition is not None and f"/HD({partition}," in path:
            return name
    return None


def main():
    efi_dir, work = sys.argv[1], sys.argv[2]
    arch = sys.argv[3] if len(sys.argv) > 3 else "x64"
    os.makedirs(work, exist_ok=True)
    checks = Checks()

    ext_root, ext_image = build_ext_volume(work)
    gpt_root, gpt_image = build_gpt_disk(work)
    kinds_image, kinds_roots = build_volume_kinds_disk(work)
    recovery_root, recovery_image = build_recovery_volume(work)
    blank_image = os.path.join(work, "blank.img")
    with open(blank_image, "wb") as f:
        f.write(random.Random(5).randbytes(8 * 1024 * 1024))
    # Too small for big.bin: a copy onto it fails with the source left open.
    small_fat = os.path.join(work, "small-fat.img")
    make_fat_image(small_fat, 8, {})
    boot_image = os.path.join(work, "boot.img")
    manifest = f"manifest{MACHINES[arch]['suffix']}.efi"
    make_fat_image(boot_image, 96, {"quvext.efi": os.path.join(efi_dir, driver_name(arch)),
                                    "manifest.efi": os.path.join(efi_dir, manifest)})
    before = {path: sha256(path) for path in (ext_image, gpt_image, kinds_image, recovery_image)}

    # Drives: boot, ext4, GPT, blank, volume kinds, recovery, small FAT -> PCI
    # slots 0x2 to 0x8.
    shell = Shell(work, boot_image, [ext_image, gpt_image, blank_image, kinds_image,
                                     recovery_image, small_fat], arch=arch)
    try:
        shell.expect(r"Shell> $", 180)
        mappings = parse_map(shell.run("map -r"))
        checks.check(file_system_for(mappings, "0x3") is None,
                     "no file system on the ext4 disk before the driver is loaded", str(mappings))
        boot = file_system_for(mappings, "0x2") or "FS0"

        out = shell.run(f"load {boot}:\\quvext.efi")
        checks.check("Success" in out, "load of the driver succeeds", out)
        shell.run("connect -r", timeout=180)
        mappings = parse_map(shell.run("map -r"))
        ext = file_system_for(mappings, "0x3")
        gpt_ext = file_system_for(mappings, "0x4", 2)
        checks.check(ext is not None, "the whole-disk ext4 volume gets a file-system mapping",
                     str(mappings))
        checks.check(gpt_ext is not None, "the ext4 partition of the GPT disk gets a mapping",
                     str(mappings))
        checks.check(file_system_for(mappings, "0x4", 1) is not None,
                     "the FAT partition of the GPT disk keeps its mapping", str(mappings))
        checks.check(not any(n.startswith("FS") and "Pci(0x5,0x0)" in p
                             for n, p in mappings.items()),
                     "no file-system mapping for the disk without an ext volume", str(mappings))
        check_volume_kinds(checks, mappings)
        if ext is None:
            raise QemuError("no ext mapping; stopping")

        out = shell.run(f"ls {ext}:\\")
        names = set(re.findall(r"^\s*\d\d/\d\d/\d{4}\s+\d\d:\d\d\s+(?:<DIR>\s+)?[\d,]+\s+(.*?)\s*$",
                               out, re.M))
        checks.check({"hello.txt", "docs", "big.bin", "sizes", "holes"} <= names,
                     "ls of the root lists the expected names", out)
        checks.check("link-to-readme" not in out and "a-fifo" not in out,
                     "symbolic links and special files stay invisible", out)
        out = shell.run(f"ls {ext}:\\docs")
        checks.check("readme.txt" in out, "ls of a subdirectory", out)
        out = shell.run(f"type {ext}:\\hello.txt")
        checks.check("Hello from ext4 through quvext." in out, "type prints a text file", out)
        out = shell.run(f"vol {ext}:")
        checks.check("QUVFW" in out, "vol shows the label", out)
        shell.run(f"ls {gpt_ext}:\\")

        out = shell.run("drivers")
        driver_line = next((l for l in out.splitlines() if "QUV EXT Driver" in l), "")
        checks.check(driver_line != "", "drivers shows \"QUV EXT Driver\"", out)
        driver_handle = driver_line.split()[0] if driver_line else None
        out = shell.run("devices", timeout=60)
        controllers = [l.split()[0] for l in out.splitlines() if "EXT(x) File System [" in l]
        checks.check(len(controllers) == 2, "both ext controllers are named with their size text",
                     out)
        checks.check(any("EXT(x) File System [64MB]" in l for l in out.splitlines()),
                     "the 64 MiB volume's controller name carries its size", out)

        out = shell.run(f"cp {ext}:\\big.bin {boot}:\\big.bin", timeout=600)
        checks.check("Success" in out or "[ok]" in out.lower() or "100%" in out or out.strip() == ""
                     or "big.bin" in out, "cp of a large file to the FAT volume", out)

        for command in (f"mkdir {ext}:\\newdir", f"cp {boot}:\\manifest.efi {ext}:\\copy.efi",
                        f"rm {ext}:\\hello.txt"):
            out = shell.run(command)
        out = shell.run(f"ls {ext}:\\")
        checks.check("hello.txt" in out and "newdir" not in out and "copy.efi" not in out,
                     "mkdir, cp onto and rm on the ext volume change nothing", out)

        out = shell.run(f"{boot}:\\manifest.efi", timeout=600)
        volumes = manifest_volumes(out)
        got = volumes.get(CRYPT_LABEL)
        want = expected_crypt_manifest(kinds_roots[CRYPT_LABEL], arch)
        checks.check(sorted(got or []) == want,
                     "encrypted inodes are listed but refuse to open; the rest reads",
                     f"got: {got}\nwant: {want}")
        for label, root in [("QUVFW", ext_root), ("QUVGPT", gpt_root),
                            ("QUVJRNL", recovery_root)] + \
                [(label, kinds_roots[label]) for label in KIND_LABELS]:
            got = volumes.get(label)
            want = expected_manifest(root)
            detail = ""
            if got != want:
                detail = ("missing: " + "\n".join(sorted(set(want) - set(got or []))[:10]) +
                          "\nextra: " + "\n".join(sorted(set(got or []) - set(want))[:10]))
            checks.check(got == want,
                         f"manifest.efi over EFI_FILE_PROTOCOL equals the source ({label})", detail)

        ext_controller = None
        out = shell.run("devices", timeout=60)
        for line in out.splitlines():
            if "EXT(x) File System [64MB]" in line:
                ext_controller = line.split()[0]
        if ext_controller:
            out = shell.run(f"disconnect {ext_controller}")
            mappings = parse_map(shell.run("map -r"))
            checks.check(file_system_for(mappings, "0x3") is None,
                         "disconnect removes the volume", out)
            out = shell.run(f"connect {ext_controller}")
            mappings = parse_map(shell.run("map -r"))
            ext = file_system_for(mappings, "0x3")
            out = shell.run(f"type {ext}:\\hello.txt") if ext else ""
            checks.check("Hello from ext4" in out, "connect brings the volume back", out)
        else:
            checks.check(False, "found the ext controller for disconnect", out)

        if driver_handle:
            out = shell.run(f"unload -n {driver_handle}")
            checks.check("Success" in out or "success" in out, "unload of the driver", out)
            out = shell.run("drivers")
            checks.check("QUV EXT Driver" not in out, "the driver is gone after unload", out)
            mappings = parse_map(shell.run("map -r"))
            checks.check(file_system_for(mappings, "0x3") is None,
                         "no ext mapping after unload", str(mappings))

            # Loaded again: a copy that fails for want of room leaves the
            # shell holding its source open, so unload is refused, and every
            # volume stays connected and readable.
            shell.run(f"load {boot}:\\quvext.efi")
            shell.run("connect -r", timeout=180)
            mappings = parse_map(shell.run("map -r"))
            ext = file_system_for(mappings, "0x3")
            small = file_system_for(mappings, "0x8")
            out = shell.run("drivers")
            line = next((l for l in out.splitlines() if "QUV EXT Driver" in l), "")
            if ext and small and line:
                out = shell.run(f"cp {ext}:\\big.bin {small}:\\big.bin", timeout=600)
                out = shell.run(f"unload -n {line.split()[0]}")
                checks.check("Access Denied" in out, "unload refused while a handle is open",
                             out)
                out = shell.run(f"ls {ext}:\\") + shell.run(f"type {ext}:\\hello.txt")
                checks.check("big.bin" in out and "Hello from ext4" in out,
                             "a refused unload leaves the volume listing and reading", out)
                mappings = parse_map(shell.run("map -r"))
                checks.check(file_system_for(mappings, "0x3") == ext,
                             "a refused unload keeps the mapping", str(mappings))
            else:
                checks.check(False, "the driver loaded again with both volumes mapped",
                             str(mappings))
        out = shell.run("echo still-running")
        checks.check("still-running" in out, "the shell still runs afterwards", out)
        shell.process.stdin.write(b"reset -s\r")
        shell.process.stdin.flush()
    except QemuError as error:
        checks.check(False, "firmware session", str(error))
    finally:
        shell.close()

    copied = os.path.join(work, "big-copied.bin")
    try:
        fat_read(boot_image, "big.bin", copied)
        with open(copied, "rb") as f:
            data = f.read()
        with open(os.path.join(ext_root, "big.bin"), "rb") as f:
            checks.check(data == f.read(), "the copied large file has the exact bytes")
    except Exception as error:  # noqa: BLE001
        checks.check(False, "reading the copy back from FAT", str(error))
    for path, digest in before.items():
        checks.check(sha256(path) == digest, f"{os.path.basename(path)} is unchanged")

    print(f"{checks.passed} passed, {checks.failed} failed")
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
