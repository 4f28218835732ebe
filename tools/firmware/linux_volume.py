"""A Linux kernel and initramfs on an ext4 volume, for booting through quvext.

The kernel (with its EFI stub) and busybox come from Debian's packages, fetched
with `apt-get download` and unpacked with `dpkg-deb -x` (never installed) into
a cache outside the repository. A tiny initramfs whose /init prints a marker
and powers off is built here. Both go on an ext4 volume; OVMF's shell loads
the driver and starts the kernel from that volume with initrd=, so the EFI
stub reads the initrd through the driver too.
"""

import glob
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qemu import make_fat_image  # noqa: E402

MARKER = "QUVEXT-LINUX-BOOT-OK"
INIT = f"""#!/bin/busybox sh
/bin/busybox mount -t proc proc /proc
echo
echo "{MARKER}: Linux $(/bin/busybox uname -r) started from an ext4 volume read by quvext"
echo
/bin/busybox poweroff -f
"""


def cache_dir():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    path = os.path.join(base, "quvext")
    os.makedirs(path, exist_ok=True)
    return path


def download(package, cache):
    """Fetches and unpacks a Debian package once; returns its unpacked tree."""
    tree = os.path.join(cache, package + "-tree")
    if os.path.isdir(tree):
        return tree
    for old in glob.glob(os.path.join(cache, package + "_*.deb")):
        os.remove(old)
    run = subprocess.run(["apt-get", "download", package], cwd=cache, capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit(f"apt-get download {package} failed:\n{run.stdout}{run.stderr}")
    debs = glob.glob(os.path.join(cache, package + "_*.deb"))
    if not debs:
        raise SystemExit(f"apt-get download {package} gave no package")
    partial = tree + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    subprocess.run(["dpkg-deb", "-x", debs[0], partial], check=True)
    os.rename(partial, tree)
    os.remove(debs[0])
    return tree


def kernel_package():
    out = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], capture_output=True,
                         text=True, check=True).stdout
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("Depends:") and "linux-image-" in line:
            return line.split()[1]
    raise SystemExit("no linux-image package found for linux-image-amd64")


def cpio_newc(entries):
    """An uncompressed newc cpio archive from (name, mode, data, rdev) entries."""
    out = bytearray()

    def pad(data):
        return data + b"\0" * ((4 - len(data) % 4) % 4)

    for ino, (name, mode, data, rdev) in enumerate(entries + [("TRAILER!!!", 0, b"", (0, 0))], 1):
        name_bytes = name.encode() + b"\0"
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name_bytes), 0]
        header = b"070701" + b"".join(b"%08X" % f for f in fields)
        out += pad(header + name_bytes)
        out += pad(data)
    return bytes(out)


def build_initramfs(busybox, path):
    with open(busybox, "rb") as f:
        busybox_bytes = f.read()
    entries = [
        ("bin", 0o040755, b"", (0, 0)),
        ("bin/busybox", 0o100755, busybox_bytes, (0, 0)),
        ("dev", 0o040755, b"", (0, 0)),
        ("dev/console", 0o020600, b"", (5, 1)),
        ("proc", 0o040755, b"", (0, 0)),
        ("init", 0o100755, INIT.encode(), (0, 0)),
    ]
    with open(path, "wb") as f:
        f.write(cpio_newc(entries))


def prepare_linux_volume(work):
    """Returns an ext4 image with vmlinuz and initrd.img at its root."""
    cache = cache_dir()
    kernel_tree = download(kernel_package(), cache)
    busybox_tree = download("busybox-static", cache)
    kernels = sorted(glob.glob(os.path.join(kernel_tree, "boot", "vmlinuz-*")))
    if not kernels:
        raise SystemExit("the kernel package holds no vmlinuz")
    root = os.path.join(work, "linux-root")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    shutil.copyfile(kernels[-1], os.path.join(root, "vmlinuz"))
    build_initramfs(os.path.join(busybox_tree, "bin", "busybox"), os.path.join(root, "initrd.img"))
    with open(os.path.join(root, "README.txt"), "w") as f:
        f.write("This ext4 volume is read by the quvext UEFI driver.\n")
    image = os.path.join(work, "linux-ext4.img")
    if os.path.exists(image):
        os.remove(image)
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-L", "QUVLINUX", "-d", root, image, "64M"],
                   check=True, capture_output=True)
    return image


def boot_volume(work, efi_dir, script):
    """A FAT boot volume with the driver and a startup.nsh."""
    nsh = os.path.join(work, "startup.nsh")
    with open(nsh, "w", newline="\r\n") as f:
        f.write(script)
    image = os.path.join(work, "boot.img")
    if os.path.exists(image):
        os.remove(image)
    make_fat_image(image, 32, {"quvext.efi": os.path.join(efi_dir, "quvext.efi"),
                               "startup.nsh": nsh})
    return image


LINUX_SCRIPT = """@echo -off
echo "Loading the quvext driver"
load fs0:\\quvext.efi
connect -r
map -r
fs1:
echo "Starting Linux from the ext4 volume fs1: (kernel and initrd read through quvext)"
vmlinuz initrd=\\initrd.img console=ttyS0 panic=-1 loglevel=4
"""
