#!/usr/bin/env python3
"""Fast-commit crash states written by the kernel, read as Linux reads them.

Each case loop-mounts a new volume made with `mke2fs -O fast_commit`, lays
down files, makes a full commit (syncfs), then changes files with fsync, which
the kernel logs as fast commits, and copies the image while it is still
mounted: the state a power cut leaves. The truth is the kernel's own recovery:
a copy mounted read-write replays the journal and the fast-commit area.
`quvext IMAGE manifest` must equal the manifest of that mount. A case the
driver cannot replay in full must read as the kernel reads the volume after
the main journal alone (a copy whose fast-commit area is cut off at its head),
with the reason in `quvext info`. Damaged tails are made by flipping a byte.
Every case runs on 4 KiB blocks with metadata checksums, and again on 1 KiB
blocks with 128-byte inodes and none.

Then the tags of a few crash states are damaged at random, with their tails'
checksums made good again so that the replay takes them, and the driver must
still list the volume (exit 0 or 1) without a sanitizer report.

With VOLUME_VIEW (tests/fast_commit/volume_view.cpp), the volume as the
driver reads it is written out and `e2fsck -fn` must find nothing wrong in it
but what a replay in memory leaves alone: the allocation bitmaps and counts.
That checks the blocks the replay changed, their checksums included.

Needs root and loop devices; without them it says so and exits 77 (skipped).
Usage: fast_commit_test.py QUVEXT WORKDIR [VOLUME_VIEW] [--keep DIR]
"""

import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

SKIP = 77
MKE2FS = ["mke2fs", "-q", "-F", "-t", "ext4", "-J", "size=4"]
# Volume formats: name, mke2fs arguments, the cases left out.
FORMATS = [
    ("4 KiB blocks", ["-b", "4096", "-O", "fast_commit"], ()),
    ("1 KiB blocks, 128-byte inodes, no metadata_csum",
     ["-b", "1024", "-I", "128", "-O", "fast_commit,^metadata_csum"],
     ("directory block full",)),
]


def run(*args, **kw):
    return subprocess.run(list(args), check=True, capture_output=True, text=True, **kw)


def manifest_of_tree(root):
    """The manifest firmware would list for a mounted tree: folders and regular files."""
    lines = []
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in dirs + files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                continue
            if os.path.isdir(path):
                lines.append((rel, f"D {rel}"))
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    data = f.read()
                lines.append((rel, f"F {rel} {len(data)} {zlib.crc32(data):08x}"))
    lines.sort(key=lambda item: item[0].encode())
    return [line for _, line in lines]


class Mount:
    """A loop mount of an image, unmounted on exit."""

    def __init__(self, image, options="loop"):
        self.image = image
        self.options = options
        self.dir = tempfile.mkdtemp(prefix="quvext-fc-")

    def __enter__(self):
        run("mount", "-o", self.options, self.image, self.dir)
        return self.dir

    def __exit__(self, *exc):
        subprocess.run(["umount", self.dir], check=False)
        os.rmdir(self.dir)


def loop_mounts_work(work):
    image = os.path.join(work, "probe.img")
    with open(image, "wb") as f:
        f.truncate(16 << 20)
    try:
        run(*MKE2FS, *FORMATS[0][1], image)
        with Mount(image):
            pass
        return True
    except (subprocess.CalledProcessError, OSError):
        return False
    finally:
        os.remove(image)


def write_file(path, data, fsync=True, flags=os.O_CREAT | os.O_WRONLY | os.O_TRUNC):
    fd = os.open(path, flags, 0o644)
    os.write(fd, data)
    if fsync:
        os.fsync(fd)
    os.close(fd)


def fsync_path(path):
    fd = os.open(path, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)


def pattern(size, seed):
    return bytes((i * 31 + seed) & 0xFF for i in range(size))


# Each case: name, what lies on the volume at the full commit, the changes
# made with fsync after it (given the mount point), and whether the driver
# replays them (False: it reads the volume as at the full commit).
def long_name(index):
    return f"{index:04}" + "x" * 36


def base_tree(m):
    os.mkdir(f"{m}/boot")
    write_file(f"{m}/boot/old.cfg", b"o" * 5000, fsync=False)
    write_file(f"{m}/boot/kernel", pattern(70000, 1), fsync=False)
    write_file(f"{m}/boot/gone", b"g" * 10, fsync=False)
    # Four extents, all the inode holds: blocks 0, 2, 4 and 6 with holes between.
    fd = os.open(f"{m}/boot/holes", os.O_CREAT | os.O_WRONLY, 0o644)
    for block in range(0, 8, 2):
        os.pwrite(fd, pattern(4096, block), block * 4096)
    os.close(fd)
    # A hashed directory: more names than one block holds.
    os.mkdir(f"{m}/hashed")
    for index in range(300):
        write_file(f"{m}/hashed/{long_name(index)}", b"", fsync=False)
    # A directory whose one block has no room for another 40-byte name.
    os.mkdir(f"{m}/full")
    for index in range(84):
        write_file(f"{m}/full/{long_name(index)}", b"", fsync=False)


def create_and_append(m):
    write_file(f"{m}/boot/new.cfg", b"n" * 100)
    write_file(f"{m}/boot/old.cfg", b"a" * 3000, flags=os.O_WRONLY | os.O_APPEND)


def append_new_block(m):
    write_file(f"{m}/boot/old.cfg", pattern(9000, 2), flags=os.O_WRONLY | os.O_APPEND)


def overwrite_in_place(m):
    write_file(f"{m}/boot/kernel", pattern(70000, 3), flags=os.O_WRONLY)


def truncate_shrink(m):
    os.truncate(f"{m}/boot/kernel", 5000)
    fsync_path(f"{m}/boot/kernel")


def unlink(m):
    os.unlink(f"{m}/boot/gone")
    write_file(f"{m}/boot/new.cfg", b"after unlink")


def rename(m):
    os.rename(f"{m}/boot/old.cfg", f"{m}/boot/renamed.cfg")
    fsync_path(f"{m}/boot/renamed.cfg")


def replace_by_rename(m):
    write_file(f"{m}/boot/kernel.tmp", pattern(12000, 4))
    os.rename(f"{m}/boot/kernel.tmp", f"{m}/boot/kernel")
    fsync_path(f"{m}/boot")


def hard_link(m):
    os.link(f"{m}/boot/old.cfg", f"{m}/boot/linked.cfg")
    fsync_path(f"{m}/boot/linked.cfg")


def fallocate(m):
    fd = os.open(f"{m}/boot/space", os.O_CREAT | os.O_WRONLY, 0o644)
    os.posix_fallocate(fd, 0, 20000)
    os.write(fd, b"head")
    os.fsync(fd)
    os.close(fd)


def many_fsyncs(m):
    for index in range(40):
        write_file(f"{m}/boot/file{index:02}", pattern(100 + index * 37, index))
    for index in range(0, 40, 3):
        write_file(f"{m}/boot/file{index:02}", b"more", flags=os.O_WRONLY | os.O_APPEND)


def stale_area(m):
    # Fast commits, then a full commit: the area still holds them, under a tid
    # the main journal has passed.
    write_file(f"{m}/boot/new.cfg", b"n" * 100)
    run("sync", "-f", m)
    write_file(f"{m}/boot/old.cfg", b"late", fsync=False, flags=os.O_WRONLY | os.O_APPEND)


def hashed_directory(m):
    os.unlink(f"{m}/hashed/{long_name(7)}")
    write_file(f"{m}/hashed/new-entry", b"in a hashed directory")


def extent_tree_grows(m):
    fd = os.open(f"{m}/boot/holes", os.O_WRONLY)
    os.pwrite(fd, pattern(4096, 8), 8 * 4096)
    os.fsync(fd)
    os.close(fd)


def directory_block_full(m):
    write_file(f"{m}/full/{long_name(84)}", b"one more")


def mkdir_with_file(m):
    os.mkdir(f"{m}/boot/grub")
    write_file(f"{m}/boot/grub/grub.cfg", b"menuentry")


def fragmented(m):
    # Two files written in turns: each gets many short extents, more than
    # its inode holds.
    fds = [os.open(f"{m}/boot/{name}", os.O_CREAT | os.O_WRONLY, 0o644) for name in ("a", "b")]
    for step in range(12):
        for fd in fds:
            os.write(fd, pattern(4096, step))
            os.fsync(fd)
    for fd in fds:
        os.close(fd)


# name, changes, the truth to compare with ("kernel": its recovery; "main":
# the volume after the main journal alone), and a tail to damage in the crash
# state before reading it ("first" or "last" tail of the area, or None).
# The cases in MUTATED also get damaged tags.
CASES = [
    ("create and append", create_and_append, "kernel", None),
    ("append into a new block", append_new_block, "kernel", None),
    ("overwrite in place", overwrite_in_place, "kernel", None),
    ("truncate", truncate_shrink, "kernel", None),
    ("unlink", unlink, "kernel", None),
    ("rename", rename, "kernel", None),
    ("replace by rename", replace_by_rename, "kernel", None),
    ("hard link", hard_link, "kernel", None),
    ("fallocate", fallocate, "kernel", None),
    ("many fsyncs", many_fsyncs, "kernel", None),
    ("hashed directory", hashed_directory, "kernel", None),
    ("fast commits of an older tid", stale_area, "kernel", None),
    # A bad last tail ends the replay after the fast commit before it; a bad
    # first tail leaves nothing to replay (the kernel then refuses to mount).
    ("bad last tail", create_and_append, "kernel", "last"),
    ("bad first tail", create_and_append, "main", "first"),
    ("mkdir", mkdir_with_file, "main", None),
    ("extent tree grows", extent_tree_grows, "main", None),
    ("directory block full", directory_block_full, "main", None),
    ("fragmented files", fragmented, "kernel", None),
]


MUTATED = ("create and append", "unlink", "hard link", "many fsyncs", "fragmented files")


def fast_commit_area(image):
    """Byte offsets on the volume of the fast-commit area's blocks, in order,
    and the block size."""
    header = run("dumpe2fs", "-h", image).stdout
    fields = dict(l.split(":", 1) for l in header.splitlines() if ":" in l)
    total = int(fields["Total journal blocks"])
    length = int(fields["Fast commit length"])
    size = int(fields["Block size"])
    offsets = []
    for block in range(total - length + 1, total):
        disk = int(run("debugfs", "-R", f"bmap <8> {block}", image).stdout.split()[0])
        offsets.append(disk * size)
    return offsets, size


def tail_offsets(image, offsets, size):
    """Byte offsets of the tails in the area, up to the first non-tag."""
    tails = []
    with open(image, "rb") as f:
        for base in offsets:
            f.seek(base)
            block = f.read(size)
            at = 0
            while at + 4 <= size:
                tag = int.from_bytes(block[at:at + 2], "little")
                length = int.from_bytes(block[at + 2:at + 4], "little")
                if tag == 0 or tag > 9:
                    return tails
                if tag == 8:
                    tails.append(base + at)
                at += 4 + length
    return tails


def flip_byte(image, offset):
    with open(image, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)[0]
        f.seek(offset)
        f.write(bytes([byte ^ 0xFF]))


def damage_tail(image, which):
    tails = tail_offsets(image, *fast_commit_area(image))
    if len(tails) < 2:
        raise RuntimeError(f"{image}: expected two fast commits, found {len(tails)}")
    # The crc32c that ends the tail.
    flip_byte(image, (tails[0] if which == "first" else tails[-1]) + 8)


# What e2fsck may say of a volume replayed in memory only: the kernel's replay
# also marks blocks and inodes in use, which the driver has no need to; and an
# entry added to a hashed directory goes to the first block with room, not to
# the block its hash picks (the driver reads every block of a directory).
E2FSCK_ALLOWED = re.compile(
    r"^(e2fsck \d|Warning: skipping journal recovery|Pass \d|Fix\? no|"
    r"Problem in HTREE directory inode \d+: block #\d+ has bad (max|min) hash|"
    r"Invalid HTREE directory inode \d+ .*Clear HTree index\? no|"
    r"Block bitmap differences|Inode bitmap differences|Free (blocks|inodes) count wrong|"
    r"Entry .* has deleted/unused inode|Entry .* found in group \d+'s unused inodes area|"
    r"Inode \d+, i_blocks is|.*WARNING: Filesystem still has errors|.*files \(.*blocks$)")


def view_problems(view_tool, work, crash):
    """e2fsck's complaints about the volume as the driver reads it."""
    view = os.path.join(work, "view.img")
    run(view_tool, crash, view)
    try:
        report = subprocess.run(["e2fsck", "-fn", view], capture_output=True, text=True)
    finally:
        os.remove(view)
    lines = (report.stdout + report.stderr).splitlines()
    return [l for l in lines if l.strip() and not E2FSCK_ALLOWED.match(l.strip())]


def crc32c(crc, data):
    """CRC-32C as the kernel's fast commits use it: no inversion before or after."""
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc


def area_tags(area, size):
    """(offset, tag, length) of the area's tags, block by block, up to the
    first that is not one."""
    tags = []
    for base in range(0, len(area), size):
        at = base
        while at + 4 <= base + size:
            tag = int.from_bytes(area[at:at + 2], "little")
            length = int.from_bytes(area[at + 2:at + 4], "little")
            if tag == 0 or tag > 9 or at + 4 + length > base + size:
                return tags
            tags.append((at, tag, length))
            at += 4 + length
    return tags


def reseal_tails(area, size):
    """Makes every tail's crc32c match the tags since the tail before it."""
    crc = 0
    for at, tag, length in area_tags(area, size):
        if tag == 8:
            crc = crc32c(crc, area[at:at + 8])
            area[at + 8:at + 12] = crc.to_bytes(4, "little")
            crc = 0
        else:
            crc = crc32c(crc, area[at:at + 4 + length])


MUTANTS = 25


def mutant_problems(quvext, work, crash, seed):
    """Damages the tags of crash's fast commits MUTANTS times; what went wrong."""
    offsets, size = fast_commit_area(crash)
    with open(crash, "rb") as f:
        image = f.read()
    area = bytearray(b"".join(image[o:o + size] for o in offsets))
    tags = area_tags(area, size)
    rng = random.Random(seed)
    problems = []
    mutant = os.path.join(work, "mutant.img")
    for index in range(MUTANTS):
        changed = bytearray(area)
        for _ in range(rng.randint(1, 4)):
            at, _tag, length = rng.choice(tags)
            spot = at + rng.randrange(4 + length)
            changed[spot] = rng.choice([0, 0xFF, rng.randrange(256), changed[spot] ^ 1])
        reseal_tails(changed, size)
        data = bytearray(image)
        for block, offset in enumerate(offsets):
            data[offset:offset + size] = changed[block * size:(block + 1) * size]
        with open(mutant, "wb") as f:
            f.write(data)
        # tree, not manifest: a damaged size may make a file of terabytes.
        try:
            result = subprocess.run([quvext, mutant, "tree"], capture_output=True, timeout=60)
        except subprocess.TimeoutExpired:
            problems.append(f"mutant {index}: no answer in 60 s")
            continue
        errors = result.stderr.decode(errors="replace")
        if result.returncode not in (0, 1) or "Sanitizer" in errors or "runtime error" in errors:
            problems.append(f"mutant {index}: exit {result.returncode}: {errors[-300:]}")
    os.remove(mutant)
    return problems


def main_journal_manifest(work, crash):
    """The volume as the main journal alone leaves it: the kernel's recovery
    of a copy whose fast-commit area starts with no head."""
    copy = os.path.join(work, "main-only.img")
    shutil.copyfile(crash, copy)
    with open(copy, "r+b") as f:
        f.seek(fast_commit_area(copy)[0][0])
        f.write(bytes(4))
    try:
        return kernel_manifest(work, copy)
    finally:
        os.remove(copy)


def crash_state(work, name, change, format_args):
    """Makes the volume, the full commit and the changes; returns the crash
    image."""
    image = os.path.join(work, "live.img")
    crash = os.path.join(work, name.replace(" ", "_") + ".img")
    for _attempt in range(3):
        with open(image, "wb") as f:
            f.truncate(16 << 20)
        run(*MKE2FS, *format_args, image)
        with Mount(image, "loop,commit=60") as m:
            base_tree(m)
            run("sync", "-f", m)
            change(m)
            time.sleep(0.5)
            run("cp", "--sparse=always", image, crash)
            run("cp", "--sparse=always", image, crash + ".again")
        same = subprocess.run(["cmp", "-s", crash, crash + ".again"]).returncode == 0
        os.remove(crash + ".again")
        if same:
            os.remove(image)
            return crash
    raise RuntimeError(f"{name}: two copies of the crash state differ three times")


def kernel_manifest(work, crash):
    copy = os.path.join(work, "recovered.img")
    shutil.copyfile(crash, copy)
    try:
        with Mount(copy) as m:
            return manifest_of_tree(m)
    finally:
        os.remove(copy)


def check_case(quvext, work, view_tool, keep, name, change, truth, damage, format_args):
    """Makes one crash state and checks the driver on it; TRUE when it passes."""
    crash = crash_state(work, name, change, format_args)
    if damage:
        damage_tail(crash, damage)
    info = run(quvext, crash, "info").stdout
    ours = [l for l in run(quvext, crash, "manifest").stdout.splitlines() if l]
    journal = next((l for l in info.splitlines() if l.startswith("Journal:")), "")
    problems = []
    if truth == "kernel":
        reference = kernel_manifest(work, crash)
        if "not replayed" in journal:
            problems.append("fast-commit area not replayed")
    else:
        reference = main_journal_manifest(work, crash)
        if "fast-commit area was not replayed:" not in journal:
            problems.append("no reason given for the area left unreplayed")
    if ours != reference:
        problems.append(f"manifest differs from the {truth} truth")
    complaints = view_problems(view_tool, work, crash) if view_tool else []
    if complaints:
        problems.append("e2fsck of the driver's view: " + " | ".join(complaints[:5]))
    if name in MUTATED:
        problems += mutant_problems(quvext, work, crash, name)
    if problems:
        print(f"FAIL {name}: {'; '.join(problems)}\n  {journal}")
        for line in sorted(set(ours) ^ set(reference)):
            print(f"  {'driver' if line in ours else 'truth '}: {line}")
    else:
        print(f"ok   {name}: {journal}")
    if keep:
        os.makedirs(keep, exist_ok=True)
        shutil.move(crash, os.path.join(keep, os.path.basename(crash)))
    else:
        os.remove(crash)
    return not problems


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    args = sys.argv[1:]
    keep = None
    if "--keep" in args:
        keep = args[args.index("--keep") + 1]
        del args[args.index("--keep"):args.index("--keep") + 2]
    quvext, work = args[0], args[1]
    view_tool = args[2] if len(args) > 2 else None
    os.makedirs(work, exist_ok=True)
    if os.geteuid() != 0 or shutil.which("mke2fs") is None or not loop_mounts_work(work):
        print("fast_commit_test: skipped: needs root, mke2fs and loop mounts")
        return SKIP

    failed = 0
    ran = 0
    for format_name, format_args, left_out in FORMATS:
        print(f"-- {format_name}")
        for name, change, truth, damage in CASES:
            if name in left_out:
                continue
            ran += 1
            if not check_case(quvext, work, view_tool, keep, name, change, truth, damage,
                              format_args):
                failed += 1
    print(f"fast_commit: {ran - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
