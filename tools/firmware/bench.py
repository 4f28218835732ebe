#!/usr/bin/env python3
"""Firmware benchmark: the driver against OVMF's own FAT driver, in one boot.

The same tree (a 64 MiB and a 1 MiB random file, a directory of 5,000 files)
goes on a FAT32 volume with 4 KiB clusters (the baseline, read by OVMF's FAT
driver), on a second copy of that FAT volume (the control: how far two equal
volumes differ in this run) and on ext4 4K, ext4 1K, ext2 4K and ext2 1K
volumes read by the driver. On ext4 the directory is made hashed with
`e2fsck -fD`, as Linux makes any big directory; on ext2 it stays linear.

OVMF boots in QEMU (TCG); its shell loads the driver and runs bench.efi, which
measures every row on every volume in turn (see tools/efi/bench_app.cpp) and
checks the bytes it reads against sums computed here. The first listing is
cold: before it, bench.efi disconnects every driver from the volume's
controller and connects them again, so no cache of any driver survives.

Prints, per row, the median over the repetitions: MiB/s for file rows, ms for
the others, and each volume's ratio to FAT.
"""

import argparse
import array
import hashlib
import inspect
import operator
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "corpus"))
import corpus  # noqa: E402
from qemu import ANSI, QemuError, Shell, make_fat_image  # noqa: E402

BIG_SIZE = 64 * 1024 * 1024
DISK_BYTES = 64 * 1024 * 1024  # bench.efi's disk-alone rows
SMALL_SIZE = 1024 * 1024
DIRECTORY_ENTRIES = 5000
FAT_MIB = 320  # enough 4 KiB clusters (over 65,524) for FAT32

# label, column title, image builder arguments (None: FAT)
VOLUMES = [
    ("QB-FAT", "FAT32", None),
    ("QB-FAT2", "FAT copy", None),
    ("QB-EXT4-4K", "ext4 4K", ["-t", "ext4", "-b", "4096"]),
    ("QB-EXT4-1K", "ext4 1K", ["-t", "ext4", "-T", "small"]),
    ("QB-EXT2-4K", "ext2 4K", ["-t", "ext2", "-b", "4096"]),
    ("QB-EXT2-1K", "ext2 1K", ["-t", "ext2", "-T", "small"]),
]
BASELINE, CONTROL = "QB-FAT", "QB-FAT2"
EXT_SIZE = "192M"

# row, title, file (None: not a file row)
ROWS = [
    ("big-4k", "64 MiB file, 4 KiB reads", "big.bin"),
    ("big-64k", "64 MiB file, 64 KiB reads", "big.bin"),
    ("big-1m", "64 MiB file, 1 MiB reads", "big.bin"),
    ("big-whole", "64 MiB file, one Read", "big.bin"),
    ("small-4k", "1 MiB file, 4 KiB reads", "small.bin"),
    ("small-64k", "1 MiB file, 64 KiB reads", "small.bin"),
    ("small-1m", "1 MiB file, 1 MiB reads", "small.bin"),
    ("small-whole", "1 MiB file, one Read", "small.bin"),
    ("dir-first", "5,000-entry directory, first listing (ms)", None),
    ("dir-again", "5,000-entry directory, listing again (ms)", None),
    ("dir-open", "Open+Close of every name (ms)", None),
    ("open-volume", "OpenVolume+Close (ms)", None),
]


def say(text):
    print(f"==> {text}", flush=True)


def word_sums(data):
    """bench.efi's check of a file: sum and position-weighted sum of its words."""
    words = array.array("Q")
    words.frombytes(data + b"\0" * (-len(data) % 8))
    mask = (1 << 64) - 1
    weighted = sum(map(operator.mul, words, range(1, len(words) + 1))) & mask
    return sum(words) & mask, weighted


def build_tree(root):
    corpus.write(f"{root}/big.bin", corpus.pattern(BIG_SIZE, 64))
    corpus.write(f"{root}/small.bin", corpus.pattern(SMALL_SIZE, 1))
    for i in range(DIRECTORY_ENTRIES):
        # Names whose first six characters differ: mtools finds a free short
        # name at once instead of searching numeric tails.
        corpus.write(f"{root}/many/{i:05d}-entry.txt", f"entry {i}\n".encode())


def run(command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed:\n{result.stdout}{result.stderr}")
    return result.stdout


def build_fat(image, root, label):
    if os.path.exists(image):
        os.remove(image)
    with open(image, "wb") as f:
        f.truncate(FAT_MIB * 1024 * 1024)
    run(["mkfs.fat", "-F", "32", "-S", "512", "-s", "8", "-n", label, image])
    run(["mcopy", "-s", "-i", image] + [os.path.join(root, n) for n in sorted(os.listdir(root))]
        + ["::"])


def is_hashed(image, path):
    """Whether the directory carries the hashed-index flag (0x1000)."""
    out = run(["debugfs", "-R", f"stat {path}", image])
    match = re.search(r"Flags:\s*0x([0-9a-f]+)", out)
    return bool(match) and int(match.group(1), 16) & 0x1000 != 0


def build_ext(image, root, label, args):
    corpus.mke2fs(image, root, args + ["-L", label], EXT_SIZE)
    if args[1] == "ext4":
        # Exit 1 means "file system changed": the directories were indexed.
        result = subprocess.run(["e2fsck", "-fDy", image], capture_output=True, text=True)
        if result.returncode not in (0, 1):
            raise SystemExit(f"e2fsck -fD {image} failed:\n{result.stdout}{result.stderr}")
        if not is_hashed(image, "/many"):
            raise SystemExit(f"{image}: /many is not hashed after e2fsck -fD")


def prepare_volumes(work):
    """Builds the images once; rebuilt when the code that makes them changes."""
    digest = hashlib.sha256(repr((VOLUMES, BIG_SIZE, SMALL_SIZE, DIRECTORY_ENTRIES, FAT_MIB,
                                  EXT_SIZE)).encode())
    for function in (build_tree, build_fat, build_ext, corpus.pattern, corpus.mke2fs):
        digest.update(inspect.getsource(function).encode())
    stamp = os.path.join(work, "volumes.stamp")
    images = {label: os.path.join(work, f"{label.lower()}.img") for label, _, _ in VOLUMES}
    root = os.path.join(work, "tree")
    if not (os.path.exists(stamp) and open(stamp).read() == digest.hexdigest()
            and all(os.path.exists(p) for p in images.values())):
        say("Building the volumes (once; about a minute)")
        shutil.rmtree(root, ignore_errors=True)
        build_tree(root)
        build_fat(images[BASELINE], root, BASELINE)
        run(["cp", "--sparse=always", images[BASELINE], images[CONTROL]])
        run(["mlabel", "-i", images[CONTROL], "::" + CONTROL])
        for label, _, args in VOLUMES:
            if args is not None:
                build_ext(images[label], root, label, args)
        with open(stamp, "w") as f:
            f.write(digest.hexdigest())
    sums = {}
    for name in ("big.bin", "small.bin"):
        with open(os.path.join(root, name), "rb") as f:
            data = f.read()
        sums[name] = (len(data),) + word_sums(data)
    return images, sums


def boot_mapping(shell):
    """The shell's name for the boot volume (the first virtio disk, PCI slot 2)."""
    name = None
    for line in shell.run("map -r").splitlines():
        match = re.match(r"\s*(FS\d+):", line)
        if match:
            name = match.group(1)
        elif name and "Pci(0x2,0x0)" in line:
            return name
    raise QemuError("no file-system mapping for the boot volume")


def run_benchmark(shell, boot, repetitions, timeout):
    """Starts bench.efi and follows its output; returns the output."""
    start = len(shell.output)
    shell.process.stdin.write(f"{boot}:\\bench.efi {repetitions}\r".encode())
    shell.process.stdin.flush()
    deadline = time.monotonic() + timeout
    reported = -1
    while time.monotonic() < deadline:
        text = shell.text(start)
        if "DONE" in text or re.search(r"^ERROR (out of|no volume)", text, re.M):
            return text
        if shell.process.poll() is not None:
            raise QemuError(f"QEMU ended during the benchmark; see {shell.log_path}")
        done = len(set(re.findall(r"^T (\d+) open-volume", text, re.M)))
        if done != reported and done > 0:
            say(f"repetition {done}/{repetitions} done")
            reported = done
        time.sleep(1)
    raise QemuError(f"the benchmark did not finish in {timeout} s; see {shell.log_path}")


def analyse(text, sums):
    """{(row, label): [value per repetition]} and the list of problems."""
    tsc = re.search(r"^TSC ((?:\d+ ?)+)$", text, re.M)
    problems = []
    if not tsc:
        return None, {}, ["no TSC calibration in the output"]
    rates = [int(r) for r in tsc.group(1).split()]
    rate = rates[0]
    if statistics.median(rates[1:]) > rate * 1.05:
        print(f"NOTE the TSC calibrations spread from {rate} to {max(rates)} ticks/s: "
              "the host is busy, the figures are noisy")
    files = {row: name for row, _, name in ROWS}
    values = {}
    for line in text.splitlines():
        fields = line.split()
        if line.startswith("ERROR"):
            problems.append(line.strip())
        if len(fields) == 4 and fields[0] == "D":
            # The disk alone: DISK_BYTES in requests of one size, as MiB/s.
            _, repetition, size, ticks = fields
            seconds = int(ticks) / rate
            value = DISK_BYTES / (1024 * 1024) / seconds if seconds > 0 else float("inf")
            values.setdefault((f"disk-{size}", BASELINE), {}).setdefault(repetition, []).append(value)
            continue
        if len(fields) != 8 or fields[0] != "T":
            continue
        _, repetition, row, label, ticks, amount, check1, check2 = fields
        ticks, amount = int(ticks), int(amount)
        seconds = ticks / rate
        if row not in files:
            continue
        if files[row] is not None:
            if (amount, int(check1), int(check2)) != sums[files[row]]:
                problems.append(f"{row} on {label}: the bytes read differ from the file")
                continue
            value = amount / (1024 * 1024) / seconds if seconds > 0 else float("inf")
        elif row == "open-volume":
            value = seconds * 1000 / amount
        else:
            if amount != DIRECTORY_ENTRIES:
                problems.append(f"{row} on {label}: {amount} names, not {DIRECTORY_ENTRIES}")
                continue
            value = seconds * 1000
        values.setdefault((row, label), {}).setdefault(repetition, []).append(value)
    return rate, values, problems


def format_value(row, value):
    unit = " MiB/s" if row.startswith(("big", "small", "disk")) else " ms"
    if value >= 100:
        return f"{value:.0f}{unit}"
    if value >= 1:
        return f"{value:.1f}{unit}"
    return f"{value:.3f}{unit}"


def report(rate, values):
    # A repetition measures the short rows several times and keeps the best
    # sample: host preemption only ever adds time, and it can swamp a
    # measurement of a millisecond. Speeds: the highest; times: the lowest.
    best = {}
    for (row, label), samples in values.items():
        pick = max if row.startswith(("big", "small", "disk")) else min
        best[(row, label)] = [pick(v) for v in samples.values()]
    medians = {key: statistics.median(v) for key, v in best.items()}
    repetitions = max((len(v) for v in best.values()), default=0)
    labels = [label for label, _, _ in VOLUMES]
    titles = {label: title for label, title, _ in VOLUMES}
    header = ["Row"] + [titles[label] for label in labels]
    lines = []
    controls = []
    for row, title, _ in ROWS:
        base = medians.get((row, BASELINE))
        cells = [title]
        for label in labels:
            value = medians.get((row, label))
            if value is None:
                cells.append("-")
            elif label == BASELINE or base is None:
                cells.append(format_value(row, value))
            else:
                # File rows: speed over FAT's; the others: time over FAT's.
                ratio = value / base
                if label == CONTROL:
                    controls.append(ratio)
                    cells.append(f"{ratio:.2f}")
                else:
                    cells.append(f"{format_value(row, value)} ({ratio:.2f})")
        lines.append(cells)
    widths = [max(len(r[i]) for r in [header] + lines) for i in range(len(header))]

    def show(cells):
        return "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"

    print()
    print(f"Medians of {repetitions} repetitions (a repetition keeps the best of its samples of "
          f"the short rows); TSC {rate / 1e9:.3f} GHz (calibrated against "
          "Stall). In brackets: the ratio to FAT32 (MiB/s rows: speed ÷ FAT's, higher is "
          "better; ms rows: time ÷ FAT's, lower is better).")
    print()
    print(show(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for cells in lines:
        print(show(cells))
    if controls:
        print()
        print(f"Control (FAT copy ÷ FAT32, every row): {min(controls):.2f} to {max(controls):.2f}. "
              "Ratios inside this band are this run's noise.")
    disk = sorted(((int(row[5:]), value) for (row, _), value in medians.items()
                   if row.startswith("disk-")), reverse=True)
    one_read = medians.get(("big-whole", BASELINE))
    if disk and one_read:
        print()
        print(f"The disk alone ({DISK_BYTES >> 20} MiB through the Block I/O of the FAT32 "
              "volume's disk into one buffer, no file system): a file in n runs needs n "
              "requests at least. In brackets: the ratio to FAT32's one Read of the 64 MiB file.")
        for size, value in disk:
            count = DISK_BYTES // size
            size_text = f"{size >> 20} MiB" if size >= 1 << 20 else f"{size >> 10} KiB"
            print(f"- {count} request{'s' if count > 1 else ''} of {size_text}: "
                  f"{format_value('disk', value)} "
                  f"({value / one_read:.2f})")


def boot_and_run(args, images):
    """One OVMF boot: loads the driver, runs bench.efi; returns its output."""
    boot_image = os.path.join(args.work, "boot.img")
    make_fat_image(boot_image, 16, {"quvext.efi": args.driver, "bench.efi": args.app})
    disks = [images[label] for label, _, _ in VOLUMES]
    say(f"Booting OVMF in QEMU; {args.repetitions} repetitions")
    started = time.monotonic()
    shell = Shell(args.work, boot_image, disks, "bench-serial.log")
    try:
        shell.expect(r"Shell> $", 300)
        boot = boot_mapping(shell)
        out = shell.run(f"load {boot}:\\quvext.efi")
        if "Success" not in out:
            raise QemuError(f"loading the driver failed: {out.strip()}")
        shell.run("connect -r", timeout=300)
        text = run_benchmark(shell, boot, args.repetitions, 120 + 600 * args.repetitions)
        shell.process.stdin.write(b"reset -s\r")
        shell.process.stdin.flush()
    finally:
        shell.close()
    say(f"Finished in {time.monotonic() - started:.0f} s; serial log: {shell.log_path}")
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("driver", nargs="?", default=os.path.join(REPO, "build/efi/quvext.efi"),
                        help="driver image (default: build/efi/quvext.efi)")
    parser.add_argument("--app", default=os.path.join(REPO, "build/efi/bench.efi"),
                        help="benchmark application (default: build/efi/bench.efi)")
    parser.add_argument("--repetitions", type=int, default=3,
                        help="measurements of every row on every volume (default: 3)")
    parser.add_argument("--work", default=os.path.join(REPO, "build/firmware-bench"),
                        help="folder for the volumes and the serial log")
    parser.add_argument("--from-log", metavar="LOG",
                        help="summarise the serial log of an earlier run instead of running")
    args = parser.parse_args()
    if not 1 <= args.repetitions <= 1000:
        parser.error("--repetitions must be between 1 and 1000")
    if not args.from_log:
        for path in (args.driver, args.app):
            if not os.path.isfile(path):
                print(f"bench.py: {path} is missing; build first (./test.sh, or "
                      "cmake --build build)", file=sys.stderr)
                return 2
    os.makedirs(args.work, exist_ok=True)

    images, sums = prepare_volumes(args.work)
    if args.from_log:
        with open(args.from_log, "rb") as f:
            text = ANSI.sub(b"", f.read()).replace(b"\r", b"").decode("latin-1")
    else:
        try:
            text = boot_and_run(args, images)
        except QemuError as error:
            print(f"bench.py: {error}", file=sys.stderr)
            return 1

    rate, values, problems = analyse(text, sums)
    if rate is None:
        print(f"bench.py: {problems[0]}", file=sys.stderr)
        return 1
    found = set(re.findall(r"^VOLUME (\S+)", text, re.M))
    for label, _, _ in VOLUMES:
        if label not in found:
            problems.append(f"volume {label} was not found in the firmware")
    report(rate, values)
    for problem in problems:
        print(f"PROBLEM {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
