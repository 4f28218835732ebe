#!/usr/bin/env python3
"""`./run.sh IMAGE` without a terminal, in real firmware: one OVMF boot of
run.sh's runner on a GPT disk (FAT, then ext4) whose path holds commas. It
must exit 0 and end with the line naming the ext volume the driver mounted.
The same console, read against a disk without an ext volume, must give the
"no ext volume found" line and exit code 1.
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
from run_in_qemu import closing_line  # noqa: E402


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

    for failure in failures:
        print("FAIL " + failure)
    print(f"{3 - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
