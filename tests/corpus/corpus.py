#!/usr/bin/env python3
"""Corpus test: real volumes made by mke2fs -d from deterministic folders.

For every image, `quvext IMAGE manifest` must equal the manifest computed from
the source folder (symbolic links and special files absent), and `quvext cat`
of a sample of files must give the source bytes. Images are cached in the work
folder and rebuilt when this generator changes.
"""

import hashlib
import os
import random
import re
import shutil
import stat
import struct
import subprocess
import sys
import uuid
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def pattern(size, seed):
    rng = random.Random(seed)
    return rng.randbytes(size)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def sparse(path, size, pieces):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)
        for offset, data in pieces:
            f.seek(offset)
            f.write(data)


# ---- Source folders -------------------------------------------------------

def common_tree(root, seed):
    """A bit of everything: sizes around block boundaries, holes, odd names."""
    write(f"{root}/empty", b"")
    write(f"{root}/one-byte", b"x")
    for size in (1023, 1024, 1025, 4095, 4096, 4097, 8191, 8192, 8193, 65537):
        write(f"{root}/sizes/file-{size}", pattern(size, seed + size))
    write(f"{root}/docs/readme.txt", b"quvext corpus\n" * 100)
    write(f"{root}/name with spaces.txt", b"spaces\n")
    write(f"{root}/dots.in.the.name.tar.gz", pattern(3000, seed + 1))
    write(f"{root}/" + "n" * 255, b"long name\n")
    write(f"{root}/caf\u00e9-\u00fcber.txt".encode(), b"utf-8 name\n")
    # Long runs of zero blocks are stored as holes by mke2fs -d.
    zeros = b"\0" * (300 * 1024)
    write(f"{root}/holes/zero-runs.bin", pattern(5000, seed + 2) + zeros + pattern(7000, seed + 3) + zeros)
    sparse(f"{root}/holes/sparse.bin", 3 * 1024 * 1024 + 17,
           [(0, b"start"), (1024 * 1024 + 5, pattern(9000, seed + 4)), (3 * 1024 * 1024, b"tail" * 4)])
    deep = root
    for level in range(12):
        deep = f"{deep}/level{level}"
    write(f"{deep}/bottom.txt", b"twelve levels down\n")
    os.symlink("docs/readme.txt", f"{root}/link-to-readme")
    os.symlink("/nowhere", f"{root}/dangling-link")
    os.mkfifo(f"{root}/a-fifo")
    if os.geteuid() == 0:
        os.mknod(f"{root}/a-device", 0o600 | stat.S_IFCHR, os.makedev(1, 3))


def big_directory(root, seed):
    for i in range(2000):
        write(f"{root}/many/entry-{i:05d}.txt", f"entry {i}\n".encode())
    write(f"{root}/top.txt", pattern(100, seed))


def big_sparse(root, seed):
    # Data beyond the double-indirect range of a 1 KiB-block map (about 64 MiB).
    sparse(f"{root}/huge-sparse.bin", 80 * 1024 * 1024 + 123,
           [(0, b"head"), (40 * 1024 * 1024, pattern(5000, seed)),
            (70 * 1024 * 1024 + 1, pattern(20000, seed + 1)), (80 * 1024 * 1024, b"end" * 41)])


# ---- Images ---------------------------------------------------------------

def mke2fs(image, root, args, size):
    if os.path.exists(image):
        os.remove(image)
    cmd = ["mke2fs", "-q", "-F", "-E", "root_owner=0:0"] + args + ["-d", root, image, size]
    run = subprocess.run(cmd, capture_output=True, text=True,
                         env=dict(os.environ, E2FSPROGS_FAKE_TIME="1700000000"))
    if run.returncode != 0:
        raise SystemExit(f"mke2fs failed: {' '.join(cmd)}\n{run.stderr}")


def fragmented(image, root, work, seed):
    """A file whose extent tree has depth 2: free space is chopped up first."""
    for i in range(900):
        write(f"{root}/frag/f{i:04d}", pattern(1024, seed + i))
    mke2fs(image, root, ["-t", "ext4", "-b", "1024", "-O", "^64bit"], "8M")
    big = pattern(420 * 1024, seed + 99999)
    big_path = f"{work}/fragmented.bin"
    write(big_path, big)
    commands = [f"rm /frag/f{i:04d}" for i in range(0, 900, 2)]
    commands.append(f"write {big_path} /fragmented.bin")
    cmdfile = f"{work}/debugfs.cmd"
    with open(cmdfile, "w") as f:
        f.write("\n".join(commands) + "\n")
    subprocess.run(["debugfs", "-w", "-f", cmdfile, image], check=True, capture_output=True)
    for i in range(0, 900, 2):
        os.remove(f"{root}/frag/f{i:04d}")
    write(f"{root}/fragmented.bin", big)
    tree = subprocess.run(["debugfs", "-R", "ex /fragmented.bin", image], check=True,
                          capture_output=True, text=True).stdout
    # Lines read "level/ depth  entry/ entries ...".
    depths = [int(m.group(1)) for m in re.finditer(r"^\s*\d+/\s*(\d+)", tree, re.M)]
    depth = max(depths, default=0)
    if depth < 2:
        raise SystemExit(f"fragmented.bin has an extent tree of depth {depth}, wanted 2 or more")


def write_gpt(disk, partitions, sector=512):
    """Writes a protective MBR and a GPT (primary and backup) for the partitions,
    whose first and last sectors count in sectors of the given size."""
    size = os.path.getsize(disk)
    last_lba = size // sector - 1
    entries = bytearray(128 * 128)
    entry_sectors = len(entries) // sector
    for i, (first, last, type_guid, name) in enumerate(partitions):
        e = struct.pack("<16s16sQQQ72s", type_guid.bytes_le, uuid.UUID(int=i + 1).bytes_le,
                        first, last, 0, name.encode("utf-16-le"))
        entries[i * 128:(i + 1) * 128] = e
    entries_crc = zlib.crc32(entries)

    def header(current, backup, entries_lba):
        h = struct.pack("<8sIIIIQQQQ16sQIII", b"EFI PART", 0x10000, 92, 0, 0, current, backup,
                        2 + entry_sectors, last_lba - entry_sectors - 1,
                        uuid.UUID(int=77).bytes_le, entries_lba, 128, 128, entries_crc)
        crc = zlib.crc32(h)
        return h[:16] + struct.pack("<I", crc) + h[20:]

    mbr = bytearray(512)
    mbr[446:462] = struct.pack("<BBBBBBBBII", 0, 0, 2, 0, 0xEE, 0xFF, 0xFF, 0xFF, 1,
                               min(last_lba, 0xFFFFFFFF))
    mbr[510:512] = b"\x55\xaa"
    with open(disk, "r+b") as f:
        f.write(mbr)
        f.seek(sector)
        f.write(header(1, last_lba, 2).ljust(sector, b"\0"))
        f.seek(2 * sector)
        f.write(entries)
        f.seek((last_lba - entry_sectors) * sector)
        f.write(entries)
        f.seek(last_lba * sector)
        f.write(header(last_lba, 1, last_lba - entry_sectors).ljust(sector, b"\0"))


def gpt_disk(image, root, work, seed):
    """A whole disk: a FAT partition first, then the ext4 partition."""
    write(f"{root}/on-gpt.txt", b"found behind a FAT partition\n")
    write(f"{root}/data/blob", pattern(70000, seed))
    ext = f"{work}/part.ext4"
    mke2fs(ext, root, ["-t", "ext4", "-L", "QUVGPT"], "6M")
    fat = f"{work}/part.fat"
    with open(fat, "wb") as f:
        f.truncate(4 * 1024 * 1024)
    subprocess.run(["mkfs.fat", fat], check=True, capture_output=True)
    fat_first, fat_sectors = 2048, 4 * 2048
    ext_first, ext_sectors = fat_first + fat_sectors, 6 * 2048
    total = (ext_first + ext_sectors + 34) * 512
    with open(image, "wb") as f:
        f.truncate(total)
        for first, path in ((fat_first, fat), (ext_first, ext)):
            with open(path, "rb") as src:
                f.seek(first * 512)
                shutil.copyfileobj(src, f)
    basic_data = uuid.UUID("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7")
    linux_data = uuid.UUID("0FC63DAF-8483-4772-8E79-3D69D8477DE4")
    write_gpt(image, [(fat_first, fat_first + fat_sectors - 1, basic_data, "fat"),
                            (ext_first, ext_first + ext_sectors - 1, linux_data, "ext4")])


def meta_bg_many_groups(image, root, work, seed, folders=15):
    """meta_bg with inodes in several meta-groups: 1 KiB blocks, 8 inodes a group,
    64-byte descriptors (16 groups a meta-group) and 20 files a folder."""
    for d in range(folders):
        for f in range(20):
            n = d * 20 + f
            write(f"{root}/d{d:02d}/f{f:02d}.bin", pattern(1 + n * 37 % 3000, seed + n))
    mke2fs(image, root, ["-t", "ext4", "-b", "1024", "-I", "128", "-O", "meta_bg,^resize_inode",
                         "-g", "512", "-N", "384"], "24M")


def inline_tree(root, seed):
    """Files and folders small enough to live inside 512-byte inodes, and larger
    ones. (No trailing zero runs: mke2fs 1.47.0 -d drops them from the size of
    a file on an inline_data volume.)"""
    write(f"{root}/docs/readme.txt", b"quvext corpus\n" * 100)
    write(f"{root}/big.bin", pattern(70000, seed))
    write(f"{root}/" + "n" * 255, b"long name\n")
    os.symlink("docs/readme.txt", f"{root}/link-to-readme")
    for size in (0, 1, 59, 60, 61, 200, 300):
        write(f"{root}/inline/file-{size}", pattern(size, seed + size))
    write(f"{root}/inline/folder/x", b"x")
    os.makedirs(f"{root}/inline/empty-folder")


# ---- Volumes that need recovery --------------------------------------------
# Version A of a volume gets, in its journal, the blocks that differ in a
# version B (debugfs journal_write): the driver must show what e2fsck -fy makes
# of a copy, which must be B.

def crc32c(data, crc=0xFFFFFFFF):
    """CRC-32C without the final inversion, as the journal uses it."""
    table = crc32c.table
    if not table:
        for byte in range(256):
            value = byte
            for _ in range(8):
                value = (value >> 1) ^ 0x82F63B78 if value & 1 else value >> 1
            table.append(value)
    for byte in data:
        crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc


crc32c.table = []


def debugfs_script(image, commands, work):
    cmdfile = f"{work}/debugfs.cmd"
    with open(cmdfile, "w") as f:
        f.write("\n".join(commands) + "\n")
    run = subprocess.run(["debugfs", "-w", "-f", cmdfile, image], capture_output=True, text=True)
    if run.returncode != 0 or "rror" in run.stderr.replace("debugfs 1.", ""):
        raise SystemExit(f"debugfs failed on {image}:\n{run.stdout}\n{run.stderr}")


def debugfs_out(image, request):
    return subprocess.run(["debugfs", "-R", request, image], check=True, capture_output=True,
                          text=True).stdout


def dump_tree(image, root, work):
    """The tree of a volume, copied out by debugfs, lost+found left out."""
    os.makedirs(root, exist_ok=True)
    subprocess.run(["debugfs", "-R", f"rdump / {root}", image], check=True, capture_output=True)
    shutil.rmtree(f"{root}/lost+found", ignore_errors=True)


def journal_blocks(image):
    """The disk blocks of the journal's logical blocks, in order (debugfs's
    `blocks` would mix in a block map's indirect blocks)."""
    text = debugfs_out(image, "stat <8>")
    blocks = []
    for m in re.finditer(r"\((\d+)(?:-(\d+))?\):(\d+)(?:-(\d+))?", text):
        first, last, disk = int(m.group(1)), int(m.group(2) or m.group(1)), int(m.group(3))
        blocks += range(disk, disk + last - first + 1)
    return blocks


def rotate_log(image, bsize):
    """Moves the log so that it starts near the end of the ring and wraps."""
    blocks = journal_blocks(image)
    with open(image, "r+b") as f:
        def read(logical):
            f.seek(blocks[logical] * bsize)
            return f.read(bsize)
        sb = bytearray(read(0))
        maxlen, first, start = struct.unpack(">III", sb[0x10:0x1C])
        area = [read(first + i) for i in range(maxlen - first)]
        used = max(i for i, b in enumerate(area) if any(b)) + 1
        count = len(area)
        shift = count - used // 2 - (start - first)
        for i, data in enumerate(area):
            f.seek(blocks[first + (i + shift) % count] * bsize)
            f.write(data)
        sb[0x1C:0x20] = struct.pack(">I", first + (start - first + shift) % count)
        if struct.unpack(">I", sb[0x28:0x2C])[0] & 0x18:
            sb[0xFC:0x100] = b"\0" * 4
            sb[0xFC:0x100] = struct.pack(">I", crc32c(bytes(sb[:1024])))
        f.seek(blocks[0] * bsize)
        f.write(sb)


def recovery_volume(image, root, work, seed, mkfs_args, size, open_args, wrap=False):
    src = f"{work}/tree-a"
    common_tree(src, seed)
    mke2fs(image, src, mkfs_args, size)
    with open(image, "rb") as f:
        f.seek(1024 + 0x18)
        bsize = 1024 << struct.unpack("<I", f.read(4))[0]

    # Version B: a new kernel-like file, blocks that begin with the journal
    # magic (stored escaped), a new folder, two files gone.
    version_b = f"{work}/b.img"
    shutil.copyfile(image, version_b)
    write(f"{work}/kernel", pattern(150 * 1024, seed + 7))
    write(f"{work}/escaped", b"".join(bytes([0xC0, 0x3B, 0x39, 0x98]) + pattern(bsize - 4, seed + k)
                                      for k in range(3)))
    write(f"{work}/small", b"written after the crash\n")
    debugfs_script(version_b, ["mkdir /boot", f"write {work}/kernel /boot/vmlinuz-new",
                               f"write {work}/escaped /boot/escaped.bin", "mkdir /newdir",
                               f"write {work}/small /newdir/small.txt", "rm /docs/readme.txt",
                               "rm /sizes/file-65537"], work)

    a_bytes = open(image, "rb").read()
    b_bytes = open(version_b, "rb").read()
    nblocks = len(a_bytes) // bsize
    block = lambda data, n: data[n * bsize:(n + 1) * bsize]
    changed = [n for n in range(nblocks) if block(a_bytes, n) != block(b_bytes, n)]
    unchanged = int(debugfs_out(image, "bmap /sizes/file-8193 1").split()[0])
    rng = random.Random(seed)
    garbage = lambda: rng.randbytes(bsize)
    later, revoked = changed[0], changed[-1]
    half = len(changed) // 2

    # T1: half of the blocks, garbage for three; T2: the rest, the real copy of
    # one garbage block, revokes of the two others; T3: the real copy of a
    # revoked block; T4, without commit: garbage.
    transactions = [
        ([(n, block(b_bytes, n)) for n in changed[1:half]] +
         [(later, garbage()), (unchanged, garbage()), (revoked, garbage())], [], True),
        ([(n, block(b_bytes, n)) for n in changed[half:-1]] + [(later, block(b_bytes, later))],
         [unchanged, revoked], True),
        ([(revoked, block(b_bytes, revoked))], [], True),
        ([(later, garbage()), (unchanged, garbage())], [], False),
    ]
    commands = [f"journal_open {open_args}".strip()]
    for index, (writes, revokes, commit) in enumerate(transactions):
        data = f"{work}/t{index}"
        write(data, b"".join(content for _, content in writes))
        command = "journal_write -b " + ",".join(str(n) for n, _ in writes)
        if revokes:
            command += " -r " + ",".join(str(n) for n in revokes)
        if not commit:
            command += " -c"
        commands.append(f"{command} {data}")
        if revokes:
            # debugfs starts the next transaction over the commit block of
            # one with revokes unless the journal is opened again.
            commands += ["journal_close", f"journal_open {open_args}".strip()]
    commands.append("journal_close")
    debugfs_script(image, commands, work)
    if wrap:
        rotate_log(image, bsize)

    # The reference: what e2fsck -fy makes of a copy, which must be B.
    replayed = f"{work}/e2fsck.img"
    shutil.copyfile(image, replayed)
    subprocess.run(["e2fsck", "-fy", replayed], capture_output=True)
    dump_tree(replayed, root, work)
    dump_tree(version_b, f"{work}/tree-b", work)
    if source_manifest(root) != source_manifest(f"{work}/tree-b"):
        raise SystemExit(f"e2fsck's replay of {image} does not give version B")
    with open(f"{work}/journal-info", "w") as f:
        f.write("replayed 3 transactions")


def recovery_builder(mkfs_args, size, open_args, wrap=False):
    return lambda image, root, work, seed: recovery_volume(image, root, work, seed, mkfs_args,
                                                           size, open_args, wrap)


RECOVERY_CORPUS = [
    # 8-byte tags, no checksums, block-mapped journal
    ("recovery-ext3-1k", recovery_builder(["-t", "ext3", "-b", "1024"], "16M", "")),
    # 12-byte tags
    ("recovery-ext4-64bit", recovery_builder(["-t", "ext4", "-O", "64bit"], "16M", "")),
    # 10- and 14-byte tags with checksum v2
    ("recovery-ext4-csum2-32bit",
     recovery_builder(["-t", "ext4", "-b", "1024", "-O", "^64bit"], "16M", "-c -v 2")),
    ("recovery-ext4-csum2-64bit", recovery_builder(["-t", "ext4", "-O", "64bit"], "16M", "-c -v 2")),
    # 16-byte tags with checksum v3, and a ring that wraps
    ("recovery-ext4-csum3", recovery_builder(["-t", "ext4", "-b", "4096", "-O", "64bit,metadata_csum"], "16M",
                                             "-c -v 3")),
    ("recovery-ext4-csum3-wrapped",
     recovery_builder(["-t", "ext4", "-b", "1024", "-O", "64bit,metadata_csum"], "16M", "-c -v 3",
                      wrap=True)),
]


def check_journal_info(quvext, image, folder):
    """The info line of a recovery volume names the replay; the image is unchanged."""
    expected = f"{folder}/journal-info"
    if not os.path.exists(expected):
        return None
    run = subprocess.run([quvext, image, "info"], capture_output=True, text=True)
    line = next((l for l in run.stdout.splitlines() if l.startswith("Journal:")), "")
    if open(expected).read() not in line:
        return f"info says {line!r}"
    return None


CORPUS = [
    # name, populate, builder args or special builder, size
    ("ext2-1k", common_tree, ["-t", "ext2", "-b", "1024"], "16M"),
    ("ext2-4k", common_tree, ["-t", "ext2", "-b", "4096"], "16M"),
    ("ext3", common_tree, ["-t", "ext3"], "16M"),
    ("ext4-no64bit", common_tree, ["-t", "ext4", "-O", "^64bit,^metadata_csum"], "16M"),
    ("ext4-64bit-csum", common_tree, ["-t", "ext4", "-O", "64bit,metadata_csum"], "16M"),
    ("ext4-inode128", common_tree, ["-t", "ext4", "-I", "128"], "16M"),
    ("ext4-8k", common_tree, ["-t", "ext4", "-b", "8192"], "32M"),
    ("ext4-2000-files", big_directory, ["-t", "ext4"], "16M"),
    ("ext2-1k-huge-sparse", big_sparse, ["-t", "ext2", "-b", "1024"], "8M"),
    ("ext4-1k-huge-sparse", big_sparse, ["-t", "ext4", "-b", "1024"], "8M"),
    ("ext4-fragmented", None, fragmented, None),
    ("gpt-fat-then-ext4", None, gpt_disk, None),
    ("ext4-meta_bg-1k-many-groups", None, meta_bg_many_groups, None),
    ("ext4-meta_bg-4k", common_tree, ["-t", "ext4", "-O", "meta_bg,^resize_inode"], "16M"),
    ("ext4-inline-data", inline_tree, ["-t", "ext4", "-I", "512", "-O", "inline_data"], "16M"),
    ("ext4-bigalloc", common_tree, ["-t", "ext4", "-O", "bigalloc", "-C", "16384"], "32M"),
] + [(name, None, builder, None) for name, builder in RECOVERY_CORPUS]


def set_incompat(image, bits):
    with open(image, "r+b") as f:
        f.seek(1024 + 0x60)
        value = struct.unpack("<I", f.read(4))[0] | bits
        f.seek(1024 + 0x60)
        f.write(struct.pack("<I", value))


def set_inode_flag(image, path, flag):
    stat_text = subprocess.run(["debugfs", "-R", f"stat {path}", image], check=True,
                               capture_output=True, text=True).stdout
    flags = int(re.search(r"Flags: (0x[0-9a-f]+)", stat_text).group(1), 16) | flag
    subprocess.run(["debugfs", "-w", "-R", f"set_inode_field {path} flags {flags}", image],
                   check=True, capture_output=True)


def refused_and_encrypted(quvext, work):
    """Volumes the driver refuses, with the tool's words for why, and a volume
    with encrypted inodes: listed, not opened, the rest read. Returns failures."""
    folder = f"{work}/refused"
    shutil.rmtree(folder, ignore_errors=True)
    root = f"{folder}/root"
    write(f"{root}/plain/file.txt", b"plain\n")
    write(f"{root}/plain/data.bin", pattern(5000, 11))
    write(f"{root}/locked-file", b"ciphertext")
    write(f"{root}/locked/inside", b"hidden")
    failures = 0

    def expect(name, args, ok, words):
        nonlocal failures
        run = subprocess.run([quvext] + args, capture_output=True)
        text = run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")
        if (run.returncode == 0) != ok or words not in text:
            failures += 1
            print(f"FAIL {name}: exit {run.returncode}, wanted '{words}' in: {text.strip()[:300]}")
        else:
            print(f"ok   {name}")
        return run

    refused = [("journal-device", ["-O", "journal_dev"], 0, "unsupported feature: journal device"),
               ("compression-bit", [], 0x1, "unsupported feature: compression"),
               ("unknown-incompat-bit", [], 0x800, "unsupported feature: unknown"),
               ("no-magic", [], None, "not an ext volume")]
    for name, args, bits, words in refused:
        image = f"{folder}/{name}.img"
        if name == "journal-device":
            subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4"] + args + [image, "8M"], check=True,
                           capture_output=True)
        else:
            mke2fs(image, root, ["-t", "ext4"], "8M")
        if bits:
            set_incompat(image, bits)
        if bits is None:
            with open(image, "r+b") as f:
                f.seek(1024 + 0x38)
                f.write(b"\0\0")
        expect(f"{name} refused", [image, "ls", "/"], False, words)

    image = f"{folder}/encrypt.img"
    mke2fs(image, root, ["-t", "ext4", "-O", "encrypt"], "8M")
    set_inode_flag(image, "/locked-file", 0x800)
    set_inode_flag(image, "/locked", 0x800)
    expect("encrypted names listed", [image, "ls", "/"], True, "locked-file")
    expect("encrypted file refused", [image, "cat", "/locked-file"], False,
           "encrypted (firmware cannot read it)")
    expect("encrypted folder refused", [image, "ls", "/locked"], False,
           "encrypted (firmware cannot read it)")
    want = "\n".join(line.replace("F plain/", "F ", 1).replace("D plain/", "D ", 1)
                     for line in source_manifest(f"{root}")
                     if line.startswith(("F plain/", "D plain/"))) + "\n"
    expect("the rest reads", [image, "manifest", "/plain"], True, want)
    return failures


def source_manifest(root):
    lines = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            mode = os.lstat(path).st_mode
            if stat.S_ISDIR(mode):
                lines.append((rel, f"D {rel}"))
            elif stat.S_ISREG(mode):
                with open(path, "rb") as f:
                    data = f.read()
                lines.append((rel, f"F {rel} {len(data)} {zlib.crc32(data):08x}"))
    lines.append(("lost+found", "D lost+found"))
    return [line for _, line in sorted(lines, key=lambda item: item[0].encode())]


def main():
    quvext, work = sys.argv[1], sys.argv[2]
    generator = hashlib.sha256(open(__file__, "rb").read()).hexdigest()[:16]
    os.makedirs(work, exist_ok=True)
    failures = 0
    passed = 0
    for index, (name, populate, how, size) in enumerate(CORPUS):
        folder = f"{work}/{name}"
        image = f"{folder}/image"
        root = f"{folder}/root"
        stamp = f"{folder}/generator"
        if not (os.path.exists(stamp) and open(stamp).read() == generator):
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(root)
            seed = 1000 * (index + 1)
            if callable(how):
                how(image, root, folder, seed)
            else:
                populate(root, seed)
                mke2fs(image, root, how, size)
            with open(stamp, "w") as f:
                f.write(generator)
        expected = source_manifest(root)
        before = hashlib.sha256(open(image, "rb").read()).hexdigest()
        run = subprocess.run([quvext, image, "manifest"], capture_output=True)
        got = run.stdout.decode("utf-8", "surrogateescape").splitlines()
        if run.returncode != 0 or got != [l for l in expected]:
            failures += 1
            print(f"FAIL {name}: exit {run.returncode} {run.stderr.decode(errors='replace').strip()}")
            missing = sorted(set(expected) - set(got))
            extra = sorted(set(got) - set(expected))
            for line in missing[:10]:
                print(f"  missing: {line}")
            for line in extra[:10]:
                print(f"  extra:   {line}")
            continue
        # cat of a sample of files gives the exact bytes.
        files = [line[2:].rsplit(" ", 2)[0] for line in expected if line.startswith("F ")]
        sample = files[:: max(1, len(files) // 8)][:8]
        bad = []
        for rel in sample:
            run = subprocess.run([quvext, image, "cat", rel], capture_output=True)
            with open(os.path.join(root, rel), "rb") as f:
                if run.returncode != 0 or run.stdout != f.read():
                    bad.append(rel)
        if bad:
            failures += 1
            print(f"FAIL {name}: cat differs for {bad}")
            continue
        problem = check_journal_info(quvext, image, folder)
        if problem is None and hashlib.sha256(open(image, "rb").read()).hexdigest() != before:
            problem = "the image changed"
        if problem:
            failures += 1
            print(f"FAIL {name}: {problem}")
            continue
        passed += 1
        print(f"ok   {name}: {len(expected)} entries, {len(sample)} files compared byte for byte")
    failures += refused_and_encrypted(quvext, work)
    print(f"{passed} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
