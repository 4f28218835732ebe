#!/usr/bin/env python3
"""`./run.sh IMAGE` without a terminal, in real firmware: one OVMF boot of
run.sh's runner on a GPT disk (FAT, then ext4) whose path holds commas. It
must exit 0, end with the line naming the ext volume the driver mounted and
carry no escape codes. The same console, read against a disk without an ext
volume, must give the "no ext volume found" line and exit code 1. The Linux
demo's closing line is read from a console with and without the marker, and
the escape-code filter is fed a console cut at every place.
"""

import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "tools", "firmware")
sys.path.insert(0, os.path.join(HERE, "..", "corpus"))
sys.path.insert(0, TOOLS)
import corpus  # noqa: E402
from linux_volume import MARKER  # noqa: E402
from run_in_qemu import PlainConsole, closing_line, linux_closing_line  # noqa: E402


def main():
    efi_dir, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    folder = os.path.join(work, "gpt")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "root"))
    image = os.path.join(work, "disk,with,commas.img")
    corpus.gpt_disk(image, os.path.join(folder, "root"), folder, 31)

    failures = []
    run = subprocess.run([sys.executable, os.path.join(TOOLS, "run_in_qemu.py"), efi_dir,
                          os.path.join(work, "run"), image],
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    console = run.stdout
    text = console.decode("latin-1").rstrip("\n").splitlines()
    last = text[-1] if text else ""
    if run.returncode != 0 or not re.fullmatch(r"quvext mounted fs\d+: \(QUVGPT, ext4\)", last):
        failures.append(f"run on {image}: exit {run.returncode}, last line {last!r}\n"
                        + run.stderr.decode("latin-1")[-2000:])

    blank = os.path.join(work, "blank.img")
    with open(blank, "wb") as f:
        f.truncate(os.path.getsize(image))
    line, code = closing_line(console, blank, "blank.img")
    if (line, code) != ("no ext volume found on blank.img", 1):
        failures.append(f"without an ext volume: {line!r}, exit {code}")
    line, code = closing_line(b"Shell> ", image, "disk.img")
    if code != 1 or "did not get through" not in line:
        failures.append(f"a console without the script's output: {line!r}, exit {code}")
    if b"\x1b" in console:
        failures.append("escape codes in the captured output")

    booted = (b"\x1b[0m\x1b[1;37mEFI stub\r\n" + MARKER.encode()
              + b": Linux 6.1.0-28-amd64 started from an ext4 volume read by quvext\r\n")
    results = [linux_closing_line(booted), linux_closing_line(b"\x1b[2JShell> ")]
    if results != [("quvext booted Linux 6.1.0-28-amd64 from the demo ext4 volume", 0),
                   ("run.sh: Linux did not come up; see the console above", 1)]:
        failures.append(f"Linux demo closing lines: {results}")

    raw = b"\x1b[0m\x1b[1;33mmap\x1b[2J -r\x1b(B\x1b[?25l ok\r\n\x1b[40m"
    for cut in range(len(raw) + 1):
        plain = PlainConsole()
        out = plain.feed(raw[:cut]) + plain.feed(raw[cut:]) + plain.end()
        if out != b"map -r ok\r\n":
            failures.append(f"escape codes cut at {cut}: {out!r}")
            break

    for failure in failures:
        print("FAIL " + failure)
    print(f"{6 - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
