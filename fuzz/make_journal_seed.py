#!/usr/bin/env python3
"""Makes a fuzz seed that needs recovery: a small volume with a hand-made
journal of a few dozen blocks (mke2fs makes none under 1024 blocks).

usage: make_journal_seed.py IMAGE LATER JOURNAL_BLOCKS VERSION COMMANDS [--wrap]

IMAGE is a volume without a journal. A journal file of JOURNAL_BLOCKS blocks
is added to it (as inode 8); LATER is then made as a copy changed by the
debugfs COMMANDS, and the log of IMAGE is filled with transactions that,
replayed, turn IMAGE into LATER: VERSION is the journal's checksum scheme (0
none, 2 csum v2, 3 csum v3), with revoked garbage, escaped blocks where the
later version has blocks that begin with the journal's magic, an uncommitted
tail, and with --wrap a log that runs over the end of the ring.
"""

import os
import random
import re
import shutil
import struct
import subprocess
import sys

MAGIC = 0xC03B3998
DESCRIPTOR, COMMIT, SUPERBLOCK_V2, REVOKE = 1, 2, 4, 5
INCOMPAT_REVOKE, INCOMPAT_64BIT, INCOMPAT_CSUM_V2, INCOMPAT_CSUM_V3 = 0x1, 0x2, 0x8, 0x10
FLAG_ESCAPE, FLAG_SAME_UUID, FLAG_LAST_TAG = 0x1, 0x2, 0x8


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


def debugfs(image, commands, write=True):
    run = subprocess.run(["debugfs"] + (["-w"] if write else []) + ["-f", "-", image],
                         input="\n".join(commands) + "\n", capture_output=True, text=True)
    errors = [l for l in run.stderr.splitlines() if l and not l.startswith("debugfs ")]
    if run.returncode != 0 or errors:
        raise SystemExit(f"debugfs on {image}: {errors}")
    return "\n".join(l for l in run.stdout.splitlines() if not l.startswith("debugfs: "))


def add_journal_file(image, blocks, bsize):
    """A file of the given number of blocks, moved to inode 8 and named as the
    volume's journal. Returns the disk blocks of its log, in order."""
    filler = f"{image}.journal-file"
    with open(filler, "wb") as f:
        f.write(b"\xa5" * (blocks * bsize))
    debugfs(image, [f"write {filler} /journal-file"])
    os.remove(filler)
    number = int(re.search(r"Inode: (\d+)", debugfs(image, ["stat /journal-file"], False)).group(1))
    debugfs(image, [f"copy_inode <{number}> <8>", "unlink /journal-file", f"clri <{number}>",
                    f"freei <{number}>", "ssv journal_inum 8", "feature has_journal",
                    "set_inode_field <8> links_count 1", "set_inode_field <8> mode 0100600"])
    # stat lists "(logical-range):disk-range", and a block map's indirect
    # blocks as "(IND):n", which are left out.
    blocks = []
    for m in re.finditer(r"\((\d+)(?:-(\d+))?\):(\d+)(?:-(\d+))?", debugfs(image, ["stat <8>"], False)):
        first, last, disk = int(m.group(1)), int(m.group(2) or m.group(1)), int(m.group(3))
        blocks += range(disk, disk + last - first + 1)
    return blocks


def main():
    image, later, count, version = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    commands = open(sys.argv[5]).read().splitlines()
    wrap = "--wrap" in sys.argv[6:]
    logged, replayed = make(image, later, count, version, commands, wrap,
                            random.Random(f"{count}-{version}-{wrap}"))
    print(f"{image}: {logged} log blocks, {replayed} blocks replayed")


def make(image, later, count, version, commands, wrap, rng):
    """Adds the journal to image and fills its log (see the top of the file).
    Returns the number of log blocks written and of volume blocks they
    change."""
    with open(image, "rb") as f:
        f.seek(1024 + 0x18)
        bsize = 1024 << struct.unpack("<I", f.read(4))[0]
    disk = add_journal_file(image, count, bsize)
    shutil.copyfile(image, later)
    debugfs(later, commands)
    a = open(image, "rb").read()
    b = open(later, "rb").read()
    nblocks = len(a) // bsize
    block_of = lambda data, n: data[n * bsize:(n + 1) * bsize]
    changed = [n for n in range(nblocks) if block_of(a, n) != block_of(b, n) and n not in set(disk)]
    if not changed:
        raise SystemExit("the later version changes nothing")

    incompat = INCOMPAT_REVOKE | INCOMPAT_64BIT
    if version == 2:
        incompat |= INCOMPAT_CSUM_V2
    elif version == 3:
        incompat |= INCOMPAT_CSUM_V3
    checksums = version in (2, 3)
    uuid = bytes(rng.randrange(256) for _ in range(16))
    seed = crc32c(uuid)
    tag_size = 16 if version == 3 else 12 + (2 if version == 2 else 0)
    tail = 4 if checksums else 0

    def header(kind, tid):
        return struct.pack(">III", MAGIC, kind, tid)

    def with_tail(block):
        block = bytearray(block.ljust(bsize, b"\0"))
        if checksums:
            block[-4:] = b"\0\0\0\0"
            block[-4:] = struct.pack(">I", crc32c(bytes(block), seed))
        return bytes(block)

    def descriptor(tid, writes):
        """The descriptor block and the data blocks (escaped) of writes."""
        out = bytearray(header(DESCRIPTOR, tid))
        data = []
        for index, (target, content) in enumerate(writes):
            flags = FLAG_SAME_UUID if index else 0
            if index == len(writes) - 1:
                flags |= FLAG_LAST_TAG
            if content[:4] == struct.pack(">I", MAGIC):
                flags |= FLAG_ESCAPE
                content = b"\0\0\0\0" + content[4:]
            csum = crc32c(content, crc32c(struct.pack(">I", tid), seed)) if checksums else 0
            if version == 3:
                out += struct.pack(">IIII", target & 0xFFFFFFFF, flags, target >> 32, csum)
            else:
                out += struct.pack(">IHHI", target & 0xFFFFFFFF, csum & 0xFFFF if checksums else 0,
                                   flags, target >> 32)
                if version == 2:
                    out += b"\0\0"
            if not index:
                out += uuid
            data.append(content)
        assert len(out) + tail <= bsize
        return [with_tail(out)] + data

    def revoke(tid, targets):
        body = b"".join(struct.pack(">Q", t) for t in targets)
        return [with_tail(header(REVOKE, tid) + struct.pack(">I", 16 + len(body)) + body)]

    def commit(tid):
        block = bytearray(header(COMMIT, tid).ljust(bsize, b"\0"))
        if checksums:
            block[16:20] = struct.pack(">I", crc32c(bytes(block), seed))
        return [bytes(block)]

    # Room for the tags of a descriptor.
    per_descriptor = (bsize - 12 - 16 - tail) // tag_size
    garbage = lambda: bytes(rng.randrange(256) for _ in range(bsize))
    untouched = [n for n in range(2, nblocks) if n not in set(changed) and n not in set(disk)]
    victim = rng.choice(untouched)
    tid = rng.randrange(1, 1 << 31)
    log = []
    # T1: garbage for an untouched block and for the first changed block.
    log += descriptor(tid, [(victim, garbage()), (changed[0], garbage())]) + commit(tid)
    # T2..: the later blocks, a few a transaction; the first revokes the
    # untouched block's garbage.
    rest = changed[:]
    first = True
    while rest:
        take = rest[:min(per_descriptor, rng.randint(1, 6))]
        rest = rest[len(take):]
        tid += 1
        log += descriptor(tid, [(n, block_of(b, n)) for n in take])
        if first:
            log += revoke(tid, [victim])
            first = False
        log += commit(tid)
    # An uncommitted tail.
    log += descriptor(tid + 1, [(changed[-1], garbage())])
    start_tid = struct.unpack(">I", log[0][8:12])[0]
    if len(log) + 1 > count:
        raise SystemExit(f"{len(log)} log blocks do not fit a journal of {count}")

    ring = count - 1
    start = 1 + (ring - len(log) // 2 if wrap else 0)
    with open(image, "r+b") as f:
        for index, content in enumerate(log):
            f.seek(disk[1 + (start - 1 + index) % ring] * bsize)
            f.write(content)
        sb = bytearray(1024)
        sb[0:12] = header(SUPERBLOCK_V2, 0)
        struct.pack_into(">IIIII", sb, 0x0C, bsize, count, 1, start_tid, start)
        struct.pack_into(">I", sb, 0x28, incompat)
        sb[0x30:0x40] = uuid
        struct.pack_into(">I", sb, 0x40, 1)  # s_nr_users
        if checksums:
            sb[0x50] = 4
            struct.pack_into(">I", sb, 0xFC, crc32c(bytes(sb)))
        f.seek(disk[0] * bsize)
        f.write(bytes(sb).ljust(bsize, b"\0"))
    debugfs(image, ["feature needs_recovery"])
    return len(log), len(changed)


if __name__ == "__main__":
    main()
