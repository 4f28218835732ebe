"""Drives OVMF's EFI shell in QEMU over the serial console."""

import os
import re
import shutil
import subprocess
import threading
import time

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
# The firmware builds with Secure Boot keep their variables in flash that only
# SMM code may write, so the machine needs SMM and a secure flash device.
SMM_MACHINE = ["-machine", "q35,smm=on,accel=tcg", "-global",
               "driver=cfi.pflash01,property=secure,value=on"]
# Per architecture: QEMU binary, machine options, firmware code and variables
# template, and the driver's file name in build/efi.
MACHINES = {
    "x64": {"qemu": "qemu-system-x86_64", "machine": ["-machine", "q35,accel=tcg", "-cpu", "max"],
            "code": OVMF_CODE, "vars": OVMF_VARS, "suffix": ""},
    # Secure Boot capable x86-64 firmware; enforced once keys are enrolled.
    "x64-secure": {"qemu": "qemu-system-x86_64", "machine": SMM_MACHINE + ["-cpu", "max"],
                   "code": "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd", "vars": OVMF_VARS,
                   "suffix": ""},
    "aa64": {"qemu": "qemu-system-aarch64", "machine": ["-machine", "virt", "-cpu", "max"],
             "code": "/usr/share/AAVMF/AAVMF_CODE.fd", "vars": "/usr/share/AAVMF/AAVMF_VARS.fd",
             "suffix": "-aa64"},
    # Debian ships the IA32 firmware only in its Secure Boot build; without
    # enrolled keys it loads anything.
    "ia32": {"qemu": "qemu-system-i386", "machine": SMM_MACHINE,
             "code": "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd",
             "vars": "/usr/share/OVMF/OVMF32_VARS_4M.fd", "suffix": "-ia32"},
}
ANSI = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b[()][A-Za-z0-9]|\x1b[=>]")


class QemuError(Exception):
    pass


def make_fat_image(path, size_mib, files):
    """A FAT volume (no partition table) holding files {name: host path}."""
    with open(path, "wb") as f:
        f.truncate(size_mib * 1024 * 1024)
    fat32 = ["-F"] if size_mib >= 64 else []
    subprocess.run(["mformat", "-i", path] + fat32 + ["::"], check=True, capture_output=True)
    for name, source in files.items():
        subprocess.run(["mcopy", "-o", "-i", path, source, "::" + name], check=True,
                       capture_output=True)


def fat_read(image, name, destination):
    subprocess.run(["mcopy", "-o", "-i", image, "::" + name, destination], check=True,
                   capture_output=True)


def drive_path(path):
    """A file name for QEMU's -drive option, where a comma separates options:
    commas in the name are doubled."""
    return path.replace(",", ",,")


def driver_name(arch):
    """The driver image's file name for an architecture: quvext.efi, quvext-aa64.efi..."""
    return f"quvext{MACHINES[arch]['suffix']}.efi"


def disk_devices(kind, drive, slot):
    """QEMU options that attach drive at PCI slot as a disk of the kind:
    virtio (virtio-blk), virtio-4k (virtio-blk with 4 KiB logical sectors),
    nvme, or usb (a USB mass-storage device on its own xHCI controller)."""
    if kind == "virtio":
        return ["-device", f"virtio-blk-pci,drive={drive},addr={slot:#x}"]
    if kind == "virtio-4k":
        return ["-device", f"virtio-blk-pci,drive={drive},addr={slot:#x},"
                "logical_block_size=4096,physical_block_size=4096"]
    if kind == "nvme":
        return ["-device", f"nvme,drive={drive},serial=quvext{slot},addr={slot:#x}"]
    if kind == "usb":
        return ["-device", f"qemu-xhci,id=xhci{slot},addr={slot:#x}",
                "-device", f"usb-storage,bus=xhci{slot}.0,drive={drive}"]
    raise ValueError(f"unknown disk kind {kind}")


def qemu_command(work, boot_image, disks, extra, arch="x64", vars_file=None):
    """QEMU with the architecture's UEFI firmware, the boot volume and disks on
    PCI slots 0x2, 0x3... A disk is a path (virtio-blk) or (path, kind), kind
    as disk_devices takes it. The firmware gets a fresh copy of its variables
    unless vars_file names a variable store to keep using."""
    machine = MACHINES[arch]
    if vars_file is None:
        vars_file = os.path.join(work, "ovmf-vars.fd")
        shutil.copyfile(machine["vars"], vars_file)
    command = [machine["qemu"]] + machine["machine"] + [
        "-m", "1024", "-no-reboot", "-net", "none",
        "-drive", f"if=pflash,format=raw,readonly=on,file={drive_path(machine['code'])}",
        "-drive", f"if=pflash,format=raw,file={drive_path(vars_file)}"]
    for slot, disk in enumerate([boot_image] + disks, 2):
        path, kind = (disk, "virtio") if isinstance(disk, str) else disk
        command += ["-drive", f"file={drive_path(path)},format=raw,if=none,id=disk{slot}"]
        command += disk_devices(kind, f"disk{slot}", slot)
    return command + extra


class Shell:
    """One QEMU/OVMF boot; serial console on stdin/stdout, log kept in a file."""

    def __init__(self, work, boot_image, disks, log_name="serial.log", arch="x64",
                 vars_file=None):
        self.log_path = os.path.join(work, log_name)
        command = qemu_command(work, boot_image, disks,
                               ["-display", "none", "-monitor", "none", "-serial", "stdio"],
                               arch, vars_file)
        self.output = bytearray()
        self.lock = threading.Lock()
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self.log = open(self.log_path, "wb")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.mark = 0

    def _read(self):
        while True:
            chunk = self.process.stdout.read1(65536)
            if not chunk:
                return
            self.log.write(chunk)
            self.log.flush()
            with self.lock:
                self.output += chunk

    def text(self, start=0):
        with self.lock:
            raw = bytes(self.output[start:])
        return ANSI.sub(b"", raw).replace(b"\r", b"").decode("latin-1")

    def expect(self, pattern, timeout):
        """Waits until pattern appears after the mark; returns the text up to it."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.text(self.mark)
            match = regex.search(text)
            if match:
                with self.lock:
                    self.mark = len(self.output)
                return text
            if self.process.poll() is not None:
                time.sleep(0.2)
                text = self.text(self.mark)
                if regex.search(text):
                    return text
                raise QemuError(f"QEMU ended while waiting for {pattern!r}; see {self.log_path}")
            time.sleep(0.1)
        raise QemuError(f"timed out waiting for {pattern!r}; see {self.log_path}")

    def run(self, command, timeout=120):
        """Types a shell command and returns what it printed before the next prompt."""
        with self.lock:
            self.mark = len(self.output)
        self.process.stdin.write(command.encode() + b"\r")
        self.process.stdin.flush()
        text = self.expect(r"\n(Shell|FS\d+:\\[^\n]*)> $", timeout)
        lines = text.split("\n")
        # Drop the echoed command and the prompt.
        body = lines[1:-1] if len(lines) > 1 else []
        return "\n".join(body)

    def close(self, timeout=60):
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.reader.join(timeout=5)
        self.log.close()
