"""A Linux kernel and initramfs on an ext4 volume, for booting through quvext.

The kernel (with its EFI stub) and busybox come from Debian's packages, fetched
with `apt-get download`; only the kernel file and the busybox binary are taken
out of them (never installed) and kept in a cache outside the repository.
Packages of another architecture (arm64, i386) are looked up in package lists
of their own, kept with their files in a folder of the cache named after the
architecture, so the system's apt configuration stays as it is. A
tiny initramfs whose /init prints a marker and powers off is built here. Both go on an ext4 volume; OVMF's shell loads
the driver and starts the kernel from that volume with initrd=, so the EFI
stub reads the initrd through the driver too.
"""

import fnmatch
import glob
import os
import shutil
import subprocess
import sys
import tarfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qemu import driver_name, make_fat_image  # noqa: E402

# Debian architecture, kernel package and serial console per firmware architecture.
DEBIAN_ARCH = {"x64": "amd64", "aa64": "arm64", "ia32": "i386"}
KERNEL = {"x64": "linux-image-amd64", "aa64": "linux-image-arm64", "ia32": "linux-image-686"}
CONSOLE = {"x64": "ttyS0", "aa64": "ttyAMA0", "ia32": "ttyS0"}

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


def apt_options(arch, cache, refresh=False):
    """apt options for the architecture's packages: none for the host's, else
    package lists of that architecture alone in the cache, fetched when missing
    or when refresh asks for newer ones."""
    debian_arch = DEBIAN_ARCH[arch]
    if arch == "x64":
        return []
    lists = os.path.join(cache, "apt-lists")
    options = ["-o", f"Dir::State::Lists={lists}", "-o", f"APT::Architecture={debian_arch}",
               "-o", f"APT::Architectures::={debian_arch}", "-o", "Dir::Cache::pkgcache=",
               "-o", "Dir::Cache::srcpkgcache="]
    if refresh or not glob.glob(os.path.join(lists, "*Packages*")):
        os.makedirs(os.path.join(lists, "partial"), exist_ok=True)
        run = subprocess.run(["apt-get", "-q"] + options + ["update"], capture_output=True,
                             text=True)
        if run.returncode != 0:
            raise SystemExit(f"apt-get update for {debian_arch} failed:\n{run.stdout}{run.stderr}")
    return options


def arch_cache(arch):
    """The cache folder for the architecture's packages."""
    if arch == "x64":
        return cache_dir()
    path = os.path.join(cache_dir(), DEBIAN_ARCH[arch])
    os.makedirs(path, exist_ok=True)
    return path


def fetch_file(package, member, cache, arch="x64"):
    """One file of a Debian package, fetched once with apt-get download and
    kept as PACKAGE.NAME in the cache (see fetch_files)."""
    return fetch_files(package, [member], cache, arch)[0]


def fetch_files(package, members, cache, arch="x64"):
    """Files of a Debian package, fetched once with apt-get download and kept
    as PACKAGE.NAME in the cache; the package itself is not kept, nor anything
    else from it. Each member is a glob over the package's paths (the last
    match is taken). Files of older versions in the cache are removed."""
    kept = [os.path.join(cache, f"{package}.{os.path.basename(m).split('*')[0].rstrip('-')}")
            for m in members]
    if all(os.path.isfile(path) for path in kept):
        return kept
    for old in glob.glob(os.path.join(cache, package.split("-")[0] + "*")):
        if os.path.isdir(old):
            shutil.rmtree(old, ignore_errors=True)
        elif old not in kept:
            os.remove(old)
    options = apt_options(arch, cache)
    run = subprocess.run(["apt-get"] + options + ["download", package], cwd=cache,
                         capture_output=True, text=True)
    if run.returncode != 0 and options:
        # Lists fetched earlier may name a version the archive no longer has.
        options = apt_options(arch, cache, refresh=True)
        run = subprocess.run(["apt-get"] + options + ["download", package], cwd=cache,
                             capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit(f"apt-get download {package} failed:\n{run.stdout}{run.stderr}")
    debs = glob.glob(os.path.join(cache, package + "_*.deb"))
    if not debs:
        raise SystemExit(f"apt-get download {package} gave no package")
    try:
        # The package's files stream through; only the wanted ones are written.
        unpack = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", debs[0]], stdout=subprocess.PIPE)
        found = [None] * len(members)
        with tarfile.open(fileobj=unpack.stdout, mode="r|") as archive:
            for entry in archive:
                if not entry.isfile():
                    continue
                for i, member in enumerate(members):
                    if fnmatch.fnmatch(entry.name.lstrip("./"), member):
                        with archive.extractfile(entry) as src, \
                                open(kept[i] + ".partial", "wb") as dst:
                            shutil.copyfileobj(src, dst)
                        found[i] = entry.name
        unpack.wait()
        for member, path, name in zip(members, kept, found):
            if name is None:
                raise SystemExit(f"{package} holds no {member}")
            os.chmod(path + ".partial", 0o755)
            os.rename(path + ".partial", path)
    finally:
        for deb in debs:
            os.remove(deb)
    return kept


def kernel_package(arch, cache):
    meta = KERNEL[arch]
    out = subprocess.run(["apt-cache"] + apt_options(arch, cache) + ["depends", meta],
                         capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("Depends:") and "linux-image-" in line:
            return line.split()[1].split(":")[0]
    raise SystemExit(f"no linux-image package found for {meta}")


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


def build_initramfs(busybox, path, init=INIT):
    """An initramfs of busybox and the /init script init."""
    with open(busybox, "rb") as f:
        busybox_bytes = f.read()
    entries = [
        ("bin", 0o040755, b"", (0, 0)),
        ("bin/busybox", 0o100755, busybox_bytes, (0, 0)),
        ("dev", 0o040755, b"", (0, 0)),
        ("dev/console", 0o020600, b"", (5, 1)),
        ("proc", 0o040755, b"", (0, 0)),
        ("init", 0o100755, init.encode(), (0, 0)),
    ]
    with open(path, "wb") as f:
        f.write(cpio_newc(entries))


def prepare_linux_volume(work, arch="x64"):
    """Returns an ext4 image with the architecture's vmlinuz and initrd.img at its root."""
    cache = arch_cache(arch)
    kernel = fetch_file(kernel_package(arch, cache), "boot/vmlinuz-*", cache, arch)
    busybox = fetch_file("busybox-static", "*bin/busybox", cache, arch)
    root = os.path.join(work, "linux-root")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    shutil.copyfile(kernel, os.path.join(root, "vmlinuz"))
    build_initramfs(busybox, os.path.join(root, "initrd.img"))
    with open(os.path.join(root, "README.txt"), "w") as f:
        f.write("This ext4 volume is read by the quvext UEFI driver.\n")
    image = os.path.join(work, "linux-ext4.img")
    if os.path.exists(image):
        os.remove(image)
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-L", "QUVLINUX", "-d", root, image, "64M"],
                   check=True, capture_output=True)
    return image


def boot_volume(work, efi_dir, script, arch="x64"):
    """A FAT boot volume with the architecture's driver, as quvext.efi, and a startup.nsh."""
    nsh = os.path.join(work, "startup.nsh")
    with open(nsh, "w", newline="\r\n") as f:
        f.write(script)
    image = os.path.join(work, "boot.img")
    if os.path.exists(image):
        os.remove(image)
    make_fat_image(image, 32, {"quvext.efi": os.path.join(efi_dir, driver_name(arch)),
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


def linux_script(arch):
    """LINUX_SCRIPT with the architecture's serial console."""
    return LINUX_SCRIPT.replace("console=ttyS0", f"console={CONSOLE[arch]}")
