#!/usr/bin/env python3
"""run.sh's main job: the built driver in real firmware (OVMF in QEMU).

Without IMAGE: boots Linux from a demo ext4 volume through the driver and
shows the console. With IMAGE (an ext volume or a partitioned disk): loads the
driver, shows map, vol and ls of the volumes it mounted and, from a terminal,
leaves you at the EFI shell prompt (quit QEMU with Ctrl-A then X). Ends with
one line saying what was mounted (or which Linux came up), and a non-zero exit
code when nothing was or QEMU failed. Output that is not a terminal gets the
console without its escape codes.
"""

import os
import re
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from linux_volume import LINUX_SCRIPT, MARKER, boot_volume, prepare_linux_volume  # noqa: E402
from qemu import ANSI, qemu_command  # noqa: E402

# Headings the script prints; the closing line is read from between them.
MAP_BEFORE = "File systems before the driver is loaded:"
MAP_AFTER = "File systems after connecting the driver:"
MAP_END = "What the file systems hold:"

IMAGE_SCRIPT = f"""@echo -off
echo "{MAP_BEFORE}"
map -r
echo "Loading the quvext driver from fs0:"
load fs0:\\quvext.efi
connect -r
echo "{MAP_AFTER}"
map -r
echo "{MAP_END}"
for %v in fs1 fs2 fs3 fs4 fs5 fs6 fs7 fs8
  if exist %v:\\ then
    echo "==== %v: ===="
    vol %v:
    ls %v:\\
  endif
endfor
"""

# Text modes of OVMF's serial console, largest first.
CONSOLE_MODES = [(100, 31), (80, 50), (80, 25)]


def say(text):
    print(f"==> {text}", flush=True)


def parse_map(text):
    """{FSn name: device path} from the output of 'map'."""
    mappings = {}
    name = None
    for line in text.splitlines():
        match = re.match(r"\s*(FS\d+):", line)
        if match:
            name = match.group(1)
            continue
        if name and line.strip().startswith("PciRoot"):
            mappings[name] = line.strip()
            name = None
    return mappings


def ext_kind(image, device_path):
    """(label, 'ext2'/'ext3'/'ext4') of the ext volume a device path names on
    image (the start of its innermost partition, or the whole disk); None
    when there is no ext superblock there."""
    starts = re.findall(r"HD\(\d+,(?:MBR|GPT),[^,]*,0x([0-9A-Fa-f]+),", device_path)
    offset = int(starts[-1], 16) * 512 if starts else 0
    try:
        with open(image, "rb") as f:
            f.seek(offset + 1024)
            sb = f.read(1024)
    except OSError:
        return None
    if len(sb) < 1024 or struct.unpack_from("<H", sb, 0x38)[0] != 0xEF53:
        return None
    compat, incompat, ro_compat = struct.unpack_from("<III", sb, 0x5C)
    label = sb[0x78:0x88].split(b"\0")[0].decode("utf-8", "replace")
    # Features beyond filetype, recovery and meta_bg, or beyond sparse_super,
    # large_file and btree_dir, came with ext4; a journal makes ext3.
    if incompat & ~0x16 or ro_compat & ~0x7:
        kind = "ext4"
    elif compat & 0x4:
        kind = "ext3"
    else:
        kind = "ext2"
    return label, kind


def closing_line(console, image, shown_name):
    """(line, exit code) after an IMAGE run: the volumes the driver mounted,
    as the mappings that appeared once it was connected."""
    text = ANSI.sub(b"", console).replace(b"\r", b"").decode("latin-1")
    before = text.find(MAP_BEFORE + "\n")
    after = text.find(MAP_AFTER + "\n", before + 1)
    end = text.find(MAP_END + "\n", after + 1)
    if before < 0 or after < 0 or end < 0:
        return "run.sh: the EFI shell did not get through its script; see the console above", 1
    old = set(parse_map(text[before:after]).values())
    mounted = []
    for name, path in sorted(parse_map(text[after:end]).items(), key=lambda i: int(i[0][2:])):
        kind = ext_kind(image, path) if path not in old else None
        if kind is not None:
            label, ext = kind
            mounted.append(f"{name.lower()}: ({label or 'no label'}, {ext})")
    if not mounted:
        return f"no ext volume found on {shown_name}", 1
    return "quvext mounted " + ", ".join(mounted), 0


def linux_closing_line(console):
    """(line, exit code) after the Linux demo: the kernel that came up, read
    from the marker line its /init prints."""
    text = ANSI.sub(b"", console).replace(b"\r", b"").decode("latin-1")
    for line in text.splitlines():
        match = re.search(re.escape(MARKER) + r": Linux (\S+) started", line)
        if match:
            return f"quvext booted Linux {match.group(1)} from the demo ext4 volume", 0
    return "run.sh: Linux did not come up; see the console above", 1


class PlainConsole:
    """Strips escape codes from console output that arrives in pieces: a
    sequence cut at the end of a piece is held back until the next one."""

    # Longer than any sequence ANSI matches that a console sends.
    HOLD = 32

    def __init__(self):
        self.carry = b""

    def feed(self, chunk):
        data = self.carry + chunk
        self.carry = b""
        start = data.rfind(b"\x1b")
        if start >= 0 and len(data) - start < self.HOLD:
            match = ANSI.match(data, start)
            if match is None or match.end() == len(data):
                data, self.carry = data[:start], data[start:]
        return ANSI.sub(b"", data).replace(b"\x1b", b"")

    def end(self):
        rest, self.carry = self.carry, b""
        return ANSI.sub(b"", rest).replace(b"\x1b", b"")


def console_mode_note():
    """A 'mode' command for the EFI shell that fits the terminal, and what to
    say about it."""
    columns, rows = shutil.get_terminal_size((80, 25))
    for mode in CONSOLE_MODES:
        if columns >= mode[0] and rows >= mode[1]:
            break
    else:
        mode = CONSOLE_MODES[-1]
    note = f"The EFI shell draws a {mode[0]}x{mode[1]} screen"
    if (columns, rows) != mode:
        note += (f" and your terminal is {columns}x{rows}: if the screen garbles, resize the "
                 f"terminal to {mode[0]}x{mode[1]}")
    command = f"mode {mode[0]} {mode[1]}\n" if mode != (80, 25) else ""
    return command, note


def run_console(command, interactive):
    """Runs QEMU, copying its console to ours as it comes (without escape
    codes unless ours is a terminal); returns (exit code, everything it
    printed). From a terminal, the keyboard goes to QEMU."""
    process = subprocess.Popen(command, stdin=None if interactive else subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    console = bytearray()
    out = sys.stdout.buffer
    plain = None if sys.stdout.isatty() else PlainConsole()
    while True:
        chunk = os.read(process.stdout.fileno(), 65536)
        if not chunk:
            break
        console += chunk
        out.write(chunk if plain is None else plain.feed(chunk))
        out.flush()
    if plain is not None:
        out.write(plain.end())
        out.flush()
    return process.wait(), bytes(console)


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
        say(f"Booting OVMF in QEMU with {image} attached read-only (snapshot): the shell loads "
            "quvext.efi and shows map, vol and ls")
        if interactive:
            mode, note = console_mode_note()
            script = script.replace("@echo -off\n", "@echo -off\n" + mode, 1)
            say("You stay at the EFI shell prompt afterwards; quit QEMU with Ctrl-A then X. "
                + note)
        else:
            script += "reset -s\n"
    boot = boot_volume(work, efi_dir, script)
    drives = [disk] if image is None else []
    extra = ["-nographic"]
    if image is not None:
        # The user's image is attached as a snapshot, so nothing can reach it.
        extra += ["-drive", f"file={disk.replace(',', ',,')},format=raw,if=virtio,snapshot=on"]
    command = qemu_command(work, boot, drives, extra)
    status, console = run_console(command, interactive)
    print(flush=True)
    if status != 0:
        last = ANSI.sub(b"", console).decode("latin-1").strip().splitlines()[-1:] or [""]
        print(f"run.sh: QEMU failed (exit {status}): {last[0].strip()}", flush=True)
        return 1
    if image is None:
        line, code = linux_closing_line(console)
    else:
        line, code = closing_line(console, disk, image)
    print(line, flush=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
