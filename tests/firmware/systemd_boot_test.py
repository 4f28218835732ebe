#!/usr/bin/env python3
"""systemd-boot boots Linux from an ext4 /boot read through quvext.

Usage: systemd_boot_test.py EFI_DIR WORK [ARCH], ARCH x64 (default) or aa64.

A GPT disk holds an EFI system partition with Debian's systemd-boot (package
systemd-boot-efi, fetched with apt-get download and cached like the kernel) as
the removable-media boot file and the driver in \\EFI\\systemd\\drivers\\ as
quvext<arch>.efi, and an XBOOTLDR partition formatted ext4 with 1 KiB blocks.
That partition holds a systemd-boot entry file
(/loader/entries/quvext.conf) with its kernel and initrd and, when the
package's EFI stub and objcopy can build one, a unified kernel image in
/EFI/Linux/. Firmware boots systemd-boot, which loads the driver, finds the
entries on the ext4 partition and boots the default one without a keypress;
the initramfs's /init prints a marker and the kernel command line, which
names the entry. One boot per entry kind. Exits 77 (skipped) only when the
package cannot be had.
"""

import os
import shutil
import struct
import subprocess
import sys
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "corpus"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "firmware"))
import corpus  # noqa: E402
from linux_volume import (CONSOLE, MARKER, arch_cache, build_initramfs, fetch_file,  # noqa: E402
                          fetch_files, kernel_package)
from qemu import driver_name, qemu_command  # noqa: E402

SKIPPED = 77
ESP_TYPE = uuid.UUID("C12A7328-F81F-11D2-BA4B-00A0C93EC93B")
XBOOTLDR_TYPE = uuid.UUID("BC13C2FF-59E6-4262-A352-B275FD6F7172")
# The objcopy that reads the architecture's PE images, and the removable-media
# boot file name. The architecture's name is also the suffix systemd-boot's
# file names and its drivers' names carry.
OBJCOPY = {"x64": "objcopy", "aa64": "aarch64-linux-gnu-objcopy"}
REMOVABLE = {"x64": "BOOTX64.EFI", "aa64": "BOOTAA64.EFI"}
ENTRY_DIR = "debian/6.1"
INIT = f"""#!/bin/busybox sh
/bin/busybox mount -t proc proc /proc
echo
echo "{MARKER}: Linux $(/bin/busybox uname -r) booted by systemd-boot from ext4"
echo "cmdline: $(/bin/busybox cat /proc/cmdline)"
echo
/bin/busybox poweroff -f
"""


def fetch_systemd_boot(arch):
    """systemd-boot and the EFI stub from the architecture's systemd-boot-efi
    package, or None when the package cannot be had."""
    folder = "usr/lib/systemd/boot/efi"
    try:
        return fetch_files("systemd-boot-efi", [f"{folder}/systemd-boot{arch}.efi",
                                                f"{folder}/linux{arch}.efi.stub"],
                           arch_cache(arch), arch)
    except SystemExit as error:
        print(f"systemd-boot-efi for {arch} cannot be had: {error}")
        return None


def pe_image_size(path):
    """SizeOfImage from a PE image's optional header."""
    with open(path, "rb") as f:
        data = f.read(4096)
    (pe_offset,) = struct.unpack_from("<I", data, 0x3C)
    (size,) = struct.unpack_from("<I", data, pe_offset + 24 + 56)
    return size


def build_uki(arch, stub, kernel, initrd, cmdline, path, work):
    """A unified kernel image: the stub with .osrel, .cmdline, .linux and .initrd
    sections added by objcopy, each placed after the one before. Returns False
    when no objcopy for the architecture is installed."""
    objcopy = shutil.which(OBJCOPY[arch])
    if objcopy is None:
        return False
    osrel = os.path.join(work, "os-release")
    with open(osrel, "w") as f:
        f.write('NAME="quvext test"\nID=quvext\nVERSION_ID=1\nPRETTY_NAME="quvext UKI"\n')
    cmdfile = os.path.join(work, "cmdline")
    with open(cmdfile, "w") as f:
        f.write(cmdline)
    address = (pe_image_size(stub) + 0xFFFF) & ~0xFFFF
    command = [objcopy]
    for section, source in ((".osrel", osrel), (".cmdline", cmdfile), (".linux", kernel),
                            (".initrd", initrd)):
        command += ["--add-section", f"{section}={source}",
                    "--change-section-vma", f"{section}={address:#x}"]
        address = (address + os.path.getsize(source) + 0xFFFF) & ~0xFFFF
    run = subprocess.run(command + [stub, path], capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit(f"objcopy could not build the unified kernel image:\n{run.stderr}")
    return True


def build_xbootldr(arch, work, stub):
    """The ext4 (1 KiB blocks) XBOOTLDR volume: a type #1 entry with its kernel
    and initrd, and a type #2 unified kernel image when one can be built.
    Returns the image and whether it holds the unified image."""
    cache = arch_cache(arch)
    kernel = fetch_file(kernel_package(arch, cache), "boot/vmlinuz-*", cache, arch)
    busybox = fetch_file("busybox-static", "*bin/busybox", cache, arch)
    root = os.path.join(work, "xbootldr")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, ENTRY_DIR))
    os.makedirs(os.path.join(root, "loader", "entries"))
    shutil.copyfile(kernel, os.path.join(root, ENTRY_DIR, "linux"))
    initrd = os.path.join(root, ENTRY_DIR, "initrd")
    build_initramfs(busybox, initrd, INIT)
    options = f"console={CONSOLE[arch]} panic=-1 loglevel=4"
    with open(os.path.join(root, "loader", "entries", "quvext.conf"), "w") as f:
        f.write(f"title   Linux from ext4 through quvext\n"
                f"linux   /{ENTRY_DIR}/linux\n"
                f"initrd  /{ENTRY_DIR}/initrd\n"
                f"options {options} quvext.entry=type1\n")
    os.makedirs(os.path.join(root, "EFI", "Linux"))
    uki = build_uki(arch, stub, kernel, initrd, f"{options} quvext.entry=uki",
                    os.path.join(root, "EFI", "Linux", "quvext-uki.efi"), work)
    image = os.path.join(work, "xbootldr.img")
    size = (os.path.getsize(kernel) + os.path.getsize(initrd)) * (2 if uki else 1)
    corpus.mke2fs(image, root, ["-t", "ext4", "-b", "1024", "-L", "XBOOTLDR"],
                  f"{size // (1 << 20) + 16}M")
    return image, uki


def build_esp(arch, work, boot, driver, default):
    """The EFI system partition: systemd-boot as the removable-media boot file
    and in \\EFI\\systemd\\, the driver in \\EFI\\systemd\\drivers\\, and a
    loader.conf that boots the default entry at once."""
    image = os.path.join(work, "esp.img")
    with open(image, "wb") as f:
        f.truncate(32 << 20)
    subprocess.run(["mkfs.fat", "-n", "ESP", image], check=True, capture_output=True)
    loader = os.path.join(work, "loader.conf")
    with open(loader, "w") as f:
        f.write(f"timeout 0\ndefault {default}\n")
    for folder in ("EFI", "EFI/BOOT", "EFI/systemd", "EFI/systemd/drivers", "loader"):
        subprocess.run(["mmd", "-i", image, "::" + folder], check=True, capture_output=True)
    for source, target in ((boot, f"EFI/BOOT/{REMOVABLE[arch]}"),
                           (boot, f"EFI/systemd/systemd-boot{arch}.efi"),
                           (driver, f"EFI/systemd/drivers/quvext{arch}.efi"),
                           (loader, "loader/loader.conf")):
        subprocess.run(["mcopy", "-i", image, source, "::" + target], check=True,
                       capture_output=True)
    return image


def build_disk(work, esp, xbootldr):
    """A GPT disk: the ESP, then the XBOOTLDR partition."""
    image = os.path.join(work, "disk.img")
    first, table = 2048, []
    with open(image, "wb") as out:
        for path, type_guid, name in ((esp, ESP_TYPE, "esp"), (xbootldr, XBOOTLDR_TYPE, "boot")):
            sectors = os.path.getsize(path) // 512
            with open(path, "rb") as src:
                out.seek(first * 512)
                shutil.copyfileobj(src, out)
            table.append((first, first + sectors - 1, type_guid, name))
            first += sectors
        out.truncate((first + 34) * 512)
    corpus.write_gpt(image, table)
    return image


def boot(arch, work, disk, name):
    """Boots the disk; returns the serial console's text and its log file."""
    log = os.path.join(work, f"serial-{name}.log")
    command = qemu_command(work, disk, [], ["-display", "none", "-monitor", "none",
                                            "-serial", f"file:{log}"], arch)
    try:
        subprocess.run(command, timeout=420, check=False)
    except subprocess.TimeoutExpired:
        pass
    with open(log, "rb") as f:
        return f.read().decode("latin-1"), log


def main():
    efi_dir, work = sys.argv[1], sys.argv[2]
    arch = sys.argv[3] if len(sys.argv) > 3 else "x64"
    os.makedirs(work, exist_ok=True)
    driver = os.path.join(efi_dir, driver_name(arch))
    fetched = fetch_systemd_boot(arch)
    if fetched is None:
        return SKIPPED
    systemd_boot, stub = fetched
    xbootldr, uki = build_xbootldr(arch, work, stub)
    entries = [("type1", "quvext.conf")]
    if uki:
        entries.append(("uki", "quvext-uki.efi"))
    else:
        print(f"note: no {OBJCOPY[arch]} to build a unified kernel image; type #1 entry only")
    passed = failed = 0
    for name, default in entries:
        esp = build_esp(arch, work, systemd_boot, driver, default)
        disk = build_disk(work, esp, xbootldr)
        text, log = boot(arch, work, disk, name)
        lines = [line.strip() for line in text.splitlines()]
        marker = next((line for line in lines if MARKER in line), None)
        cmdline = next((line for line in lines if line.startswith("cmdline:")), "")
        what = f"systemd-boot boots the {name} entry from the ext4 XBOOTLDR partition"
        if marker and f"quvext.entry={name}" in cmdline:
            passed += 1
            print(f"ok   {what}: {marker}")
        else:
            failed += 1
            print(f"FAIL {what}; the serial log is {log}")
            print("\n".join(text.splitlines()[-30:]))
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
