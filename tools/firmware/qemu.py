"""Drives OVMF's EFI shell in QEMU over the serial console."""

import os
import re
import shutil
import subprocess
import threading
import time

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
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


def qemu_command(work, boot_image, disks, extra):
    """QEMU with OVMF (a fresh copy of its variables), the boot volume and disks."""
    vars_copy = os.path.join(work, "ovmf-vars.fd")
    shutil.copyfile(OVMF_VARS, vars_copy)
    command = ["qemu-system-x86_64", "-machine", "q35,accel=tcg", "-cpu", "max", "-m", "1024",
               "-no-reboot", "-net", "none",
               "-drive", f"if=pflash,format=raw,readonly=on,file={drive_path(OVMF_CODE)}",
               "-drive", f"if=pflash,format=raw,file={drive_path(vars_copy)}",
               "-drive", f"file={drive_path(boot_image)},format=raw,if=virtio"]
    for disk in disks:
        command += ["-drive", f"file={drive_path(disk)},format=raw,if=virtio"]
    return command + extra


class Shell:
    """One QEMU/OVMF boot; serial console on stdin/stdout, log kept in a file."""

    def __init__(self, work, boot_image, disks, log_name="serial.log"):
        self.log_path = os.path.join(work, log_name)
        command = qemu_command(work, boot_image, disks,
                               ["-display", "none", "-monitor", "none", "-serial", "stdio"])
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
