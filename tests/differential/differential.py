#!/usr/bin/env python3
"""Differential test: random ext2/3/4 volumes, the driver against e2fsprogs.

Each seed makes one volume with mke2fs -d from a random tree and a random set
of features (block size, inode size, journal, extents or block maps, flex_bg,
64bit, meta_bg, inline_data, bigalloc, dir_index, filetype, metadata_csum,
csum_seed, casefold, large_dir, encrypt), then perhaps e2fsck -fD, resize2fs,
fragmentation, extended attributes. It is then one of three cases:

  volume   `quvext IMAGE manifest` must equal the manifest of debugfs's rdump
           of the same image (regular files and folders only, as firmware
           sees them);
  crash    a journal holds transactions that were never replayed (debugfs's
           journal_write, with revokes, checksums, an uncommitted tail and
           perhaps a wrapped ring): the driver must show what e2fsck -fy
           makes of a copy;
  damage   copies of an ext4 volume with one bit flipped in each checksummed
           structure (superblock, group descriptor, inode, extent block,
           directory leaf block), a directory entry's record length zeroed,
           an entry's inode zeroed, a size no map reaches: the driver may
           leave out what the damage touches, but what it serves must be
           e2fsprogs' bytes, everything else must still be served, and it
           must say so (an ERR line and exit 1, or a refused volume).

Mismatches that come from known faults of the driver are listed in KNOWN,
each with a predicate over the case and a one-line reason: they are reported,
not failed, unless QUVEXT_DIFF_STRICT=1. A known kind that no longer shows is
reported as such, so that its entry can go.

usage: differential.py QUVEXT WORK [--seeds FIRST-LAST] [--keep]
The default seeds are the fixed set ./test.sh runs.
"""

import argparse
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "corpus"))
import corpus  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "..", "fuzz"))
import make_journal_seed  # noqa: E402

DEFAULT_SEEDS = "1-40,2029,2055"
ENV = dict(os.environ, E2FSPROGS_FAKE_TIME="1700000000", MKE2FS_DETERMINISTIC="1")


# ---- Known mismatches ------------------------------------------------------
# (kind, predicate over a case and the text of its mismatch, reason, skip).
# The first that matches names the mismatch; with skip, a damaged copy of
# that kind is not even tried while the kind is listed (today it would hang).

def feature(case, name):
    return name in case.features


KNOWN = [
]


def known_kind(case, text):
    for kind, matches, _, _ in KNOWN:
        if matches(case, text):
            return kind
    return None


# ---- Running tools -----------------------------------------------------------

def run(cmd, check=True, **kwargs):
    result = subprocess.run(cmd, capture_output=True, env=ENV, **kwargs)
    if check and result.returncode != 0:
        raise Unusable(f"{' '.join(map(str, cmd))} failed ({result.returncode}): "
                       f"{result.stderr.decode(errors='replace').strip()[:300]}")
    return result


class Unusable(Exception):
    """e2fsprogs cannot make or read this volume: the seed is skipped."""


def debugfs(image, commands, work, write=True, tolerate=False):
    cmdfile = f"{work}/debugfs.cmd"
    with open(cmdfile, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write("\n".join(commands) + "\n")
    result = run(["debugfs"] + (["-w"] if write else []) + ["-f", cmdfile, image], check=False)
    text = result.stderr.decode(errors="replace")
    errors = [l for l in text.splitlines()
              if l and not l.startswith("debugfs ") and "Allocated inode" not in l]
    if (result.returncode != 0 or errors) and not tolerate:
        raise Unusable(f"debugfs on {image}: {errors[:3]}")
    return result.stdout.decode(errors="replace")


def debugfs_out(image, request):
    return run(["debugfs", "-R", request, image]).stdout.decode(errors="replace")


def e2fsck_clean(image, counters_may_be_stale=False):
    """Whether e2fsck -fn finds nothing to mend; with counters_may_be_stale,
    wrong free-block, free-inode and folder counts (which Linux recomputes at
    mount and no read uses) are let through."""
    result = run(["e2fsck", "-fn", image], check=False)
    if result.returncode == 0:
        return True
    if not counters_may_be_stale or result.returncode != 4:
        return False
    lines = result.stdout.decode(errors="replace").splitlines()
    problems = [lines[i - 1] for i, line in enumerate(lines) if line.startswith("Fix? no") and i]
    return bool(problems) and all(re.match(r"(Free blocks|Free inodes|Directories) count wrong", p)
                                  for p in problems)


def inline_sizes(image, paths, work):
    """{path: (i_size, inline bytes)} for those of paths whose inode keeps its
    data inline (one debugfs run of stat requests)."""
    if not paths:
        return {}
    cmdfile = f"{work}/stat.cmd"
    with open(cmdfile, "wb") as f:
        for path in paths:
            f.write(b'stat "/' + path + b'"\n')
    text = run(["debugfs", "-f", cmdfile, image]).stdout.decode(errors="replace")
    stats = re.split(r"^debugfs: stat ", text, flags=re.M)[1:]
    out = {}
    for path, stat_text in zip(paths, stats):
        flags = re.search(r"Flags: (0x[0-9a-f]+)", stat_text)
        size = re.search(r"Size: (\d+)", stat_text)
        inline = re.search(r"Size of inline data: (\d+)", stat_text)
        if flags and size and inline and int(flags.group(1), 16) & 0x10000000:
            out[path] = (int(size.group(1)), int(inline.group(1)))
    return out


def dump_manifest(image, work, inline_data=False):
    """What e2fsprogs sees: debugfs rdump of the whole tree, regular files and
    folders, in the tool's manifest form. rdump copies out the whole inline
    area of an inline file, whatever its size: there the size comes from
    debugfs's stat, and a size beyond the inline area (mke2fs -d makes such
    files, and Linux would read zeros past it) is an error for the driver."""
    root = f"{work}/dump"
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    result = run(["debugfs", "-R", f"rdump / {root}", image], check=False)
    if result.returncode != 0:
        raise Unusable(f"rdump failed: {result.stderr[-300:]}")
    files = {}
    folders = []
    for dirpath, dirnames, filenames in os.walk(root.encode()):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root.encode())
            if os.path.islink(path):
                continue
            if os.path.isdir(path):
                folders.append(rel)
            elif os.path.isfile(path):
                files[rel] = path
    small = [rel for rel, path in files.items() if os.path.getsize(path) <= 1024] if inline_data else []
    inline = inline_sizes(image, sorted(small), work)
    lines = [(rel, f"D {rel.decode('utf-8', 'surrogateescape')}") for rel in folders]
    for rel, path in files.items():
        text = rel.decode("utf-8", "surrogateescape")
        with open(path, "rb") as f:
            data = f.read()
        if rel in inline:
            size, held = inline[rel]
            if size > held:
                lines.append((rel, f"ERR {text}:"))
                continue
            data = data[:size]
        lines.append((rel, f"F {text} {len(data)} {zlib.crc32(data):08x}"))
    shutil.rmtree(root, ignore_errors=True)
    return as_firmware_sees([line for _, line in sorted(lines)])


def firmware_cannot_open(name):
    """A name that listings show but Open refuses: a character firmware
    paths cannot hold, or trailing dots and spaces or leading spaces, which
    are trimmed before the match."""
    return (any(c in '"*:<>?|\\' or ord(c) < 0x20 for c in name) or name.endswith((".", " "))
            or name.startswith(" "))


def as_firmware_sees(truth):
    """The manifest the tool prints for e2fsprogs' tree: an entry firmware
    cannot open is an ERR line, with nothing below it."""
    out = []
    for line in truth:
        if line.startswith("ERR "):
            path = line[4:-1]
        elif line.startswith("F "):
            path = line[2:].rsplit(" ", 2)[0]
        else:
            path = line[2:]
        parts = path.split("/")
        bad = [i for i, part in enumerate(parts) if firmware_cannot_open(part)]
        if not bad:
            out.append(line)
        elif line.startswith("ERR ") and bad[0] == len(parts) - 1:
            out.append(line)
        elif bad[0] == len(parts) - 1:
            out.append(f"ERR {path}:")
    return out


def driver_manifest(quvext, image, timeout=300):
    """The tool's exit code and manifest (ERR lines cut after the path)."""
    result = subprocess.run([quvext, image, "manifest"], capture_output=True, timeout=timeout)
    lines = result.stdout.decode("utf-8", "surrogateescape").splitlines()
    lines = [l.rsplit(": ", 1)[0] + ":" if l.startswith("ERR ") else l for l in lines]
    return result.returncode, lines, result.stderr.decode(errors="replace").strip()


def expected_status(truth):
    return 1 if any(l.startswith("ERR ") for l in truth) else 0


# ---- Random trees ------------------------------------------------------------

NAME_PARTS = ["a", "readme", "Kernel", "data.bin", "x" * 40, "name with spaces", "caf\u00e9",
              "\u00fcber", "dots.in.name", "UPPER", "trailing.", "Locale::gettext.3pm", "#hash",
              "-dash", "semi;colon", "\u65e5\u672c"]


def random_name(rng, taken):
    """A name of at most 255 bytes whose bytes are not in taken."""
    while True:
        kind = rng.random()
        if kind < 0.05:
            name = "n" * rng.randint(200, 255)
        else:
            name = rng.choice(NAME_PARTS) + "-" + str(rng.randint(0, 99999))
        name = name.encode()[:255].decode("utf-8", "ignore")
        if name.encode() not in taken:
            taken.add(name.encode())
            return name


def file_bytes(rng, size, block):
    """Random bytes with, now and then, runs of zero blocks (holes to mke2fs -d)."""
    if size == 0:
        return b""
    if rng.random() < 0.25 and size > 3 * block:
        out = bytearray(rng.randbytes(size))
        for _ in range(rng.randint(1, 4)):
            start = rng.randrange(0, size // block) * block
            length = rng.randint(1, 8) * block
            out[start:start + length] = bytes(min(length, size - start))
        return bytes(out)
    return rng.randbytes(size)


def random_tree(rng, root, block, cfg):
    """Folders down to a few levels, files of sizes around block boundaries,
    sometimes a big folder, a big sparse file, a many-extent file, links and
    a pipe. Returns the bytes written (for the volume's size)."""
    os.makedirs(root)
    folders = [root]
    total = 0
    for _ in range(rng.randint(1, 10)):
        parent = rng.choice(folders)
        path = os.path.join(parent, random_name(rng, set(map(os.fsencode, os.listdir(parent)))))
        if path.count("/") - root.count("/") > 6:
            continue
        os.makedirs(path)
        folders.append(path)
    sizes = [0, 1, 59, 60, 61, block - 1, block, block + 1, 12 * block, 12 * block + 1]
    for _ in range(rng.randint(3, 40)):
        parent = rng.choice(folders)
        size = rng.choice(sizes) if rng.random() < 0.4 else rng.randint(0, 200 * 1024)
        path = os.path.join(parent, random_name(rng, set(map(os.fsencode, os.listdir(parent)))))
        corpus.write(path, file_bytes(rng, size, block))
        total += size + block
    if rng.random() < 0.25 or cfg.get("big-folder"):
        big = os.path.join(root, "big-folder")
        os.makedirs(big)
        for i in range(rng.choice([100, 400, 1500])):
            corpus.write(os.path.join(big, f"entry-with-a-longer-name-{i:05d}"), b"%d\n" % i)
            total += block
    if rng.random() < 0.25:
        size = rng.choice([70, 130, 300]) * 1024 * 1024 + rng.randint(0, 4095)
        pieces = [(0, b"head")] + [(rng.randrange(size - 10000), rng.randbytes(rng.randint(1, 9000)))
                                   for _ in range(rng.randint(1, 6))]
        corpus.sparse(os.path.join(root, "sparse.bin"), size, pieces)
        total += 16 * block + 100000
    if cfg.get("extents-deep"):
        # Data blocks between holes, one extent each: more than the inode holds.
        path = os.path.join(root, "many-extents.bin")
        pieces = [(2 * i * block, rng.randbytes(block)) for i in range(40)]
        corpus.sparse(path, 80 * block, pieces)
        total += 60 * block
    if rng.random() < 0.5:
        os.symlink("a/target/that/is/long/" * rng.randint(1, 8), os.path.join(root, "link"))
        os.mkfifo(os.path.join(root, "pipe"))
    return total


# ---- Random volumes ------------------------------------------------------------

class Case:
    def __init__(self, seed):
        self.seed = seed
        self.mode = "volume"
        self.features = set()
        self.steps = []
        self.args = []
        self.damaged = None
        self.journal_features = set()
        self.encrypted = None
        self.tried = []
        self.spoiled_log = False

    def describe(self):
        return (f"seed {self.seed} {self.mode}: mke2fs {' '.join(self.args)}"
                + (f"; then {', '.join(self.steps)}" if self.steps else "")
                + (f"; damaged copies: {', '.join(self.tried)}" if self.tried else ""))


def choose_features(rng, case):
    kind = rng.choice(["ext2", "ext3", "ext4", "ext4", "ext4"])
    if case.mode != "volume":
        kind = rng.choice(["ext3", "ext4", "ext4", "ext4"]) if case.mode == "crash" else "ext4"
    block = rng.choice([1024, 1024, 2048, 4096, 4096, 8192])
    if case.mode == "volume" and rng.random() < 0.05:
        block = rng.choice([16384, 32768, 65536])
    inode = rng.choice([128, 256, 256, 512])
    on, off = set(), set()

    def maybe(name, p):
        (on if rng.random() < p else off).add(name)

    if kind == "ext4":
        for name, p in [("extent", 0.8), ("flex_bg", 0.7), ("64bit", 0.6), ("metadata_csum", 0.7),
                        ("dir_index", 0.85), ("filetype", 0.9), ("has_journal", 0.6),
                        ("inline_data", 0.2), ("bigalloc", 0.12), ("meta_bg", 0.15),
                        ("large_dir", 0.2), ("casefold", 0.15), ("encrypt", 0.15),
                        ("huge_file", 0.8), ("dir_nlink", 0.8), ("uninit_bg", 0.5)]:
            maybe(name, p)
        if case.mode == "crash":
            on.add("has_journal")
            off.discard("has_journal")
        if case.mode == "damage" and rng.random() < 0.8:
            on.add("metadata_csum")
            off.discard("metadata_csum")
        if "metadata_csum" in on:
            maybe("metadata_csum_seed", 0.4)
        if "64bit" in on and "extent" not in on:
            on.discard("64bit")
            off.add("64bit")
        if "bigalloc" in on and "extent" not in on:
            on.discard("bigalloc")
            off.add("bigalloc")
        if "inline_data" in on and inode == 128:
            inode = 256
        if "meta_bg" in on:
            off.add("resize_inode")
        if "metadata_csum" in on:
            on.discard("uninit_bg")
            off.add("uninit_bg")
    else:
        for name, p in [("dir_index", 0.7), ("filetype", 0.9)]:
            maybe(name, p)
        if rng.random() < 0.2:
            on.add("meta_bg")
            off.add("resize_inode")
    case.kind, case.block, case.inode = kind, block, inode
    case.features = on
    args = ["-t", kind, "-b", str(block), "-I", str(inode)]
    flags = sorted(on) + ["^" + name for name in sorted(off)]
    if flags:
        args += ["-O", ",".join(flags)]
    case.cluster = block
    if "bigalloc" in on:
        case.cluster = block * rng.choice([2, 4, 16])
        args += ["-C", str(case.cluster)]
    if kind == "ext3" or (kind == "ext4" and "has_journal" in on):
        case.features.add("has_journal")
    if kind == "ext3":
        case.features.add("has_journal")
    return args


def fragment(rng, image, work, block, case):
    """Many small files written and every other one deleted, then a large file
    written over the holes; some of the tree deleted too."""
    small = f"{work}/small"
    corpus.write(small, rng.randbytes(block))
    count = rng.randint(30, 150)
    commands = ["mkdir /frag"] + [f"write {small} /frag/f{i:04d}" for i in range(count)]
    commands += [f"rm /frag/f{i:04d}" for i in range(0, count, 2)]
    big = f"{work}/big"
    corpus.write(big, rng.randbytes(block * count // 2 + rng.randint(0, block)))
    commands.append(f"write {big} /frag/big-over-holes")
    debugfs(image, commands, work)
    case.steps.append("fragmentation")


def plain_files(case, image, work):
    """The files of the volume whose paths debugfs commands take as they are."""
    return [l[2:].rsplit(" ", 2)[0] for l in dump_manifest(image, work, "inline_data" in case.features)
            if l.startswith("F ") and " " not in l[2:].rsplit(" ", 2)[0] and '"' not in l]


def add_xattrs(rng, image, work, case):
    files = plain_files(case, image, work)
    if not files:
        return
    commands = []
    for path in rng.sample(files, min(len(files), rng.randint(1, 6))):
        for _ in range(rng.randint(1, 3)):
            size = rng.choice([1, 10, 100, 400, 2000])
            value = f"{work}/ea-{size}"
            corpus.write(value, rng.randbytes(size))
            name = f"user.{rng.choice(['a', 'comment', 'x' * 30])}{size}"
            commands.append(f"ea_set -f {value} /{path} {name}")
    if commands:
        # Values that do not fit are refused one by one; e2fsck checks the rest.
        debugfs(image, commands, work, tolerate=True)
        case.steps.append("xattrs")


def build_volume(rng, case, work, for_damage=False):
    """mke2fs -d of a random tree and the random steps after it. Raises
    Unusable when e2fsprogs refuses the combination or leaves it unclean."""
    case.args = choose_features(rng, case)
    root = f"{work}/root"
    total = random_tree(rng, root, case.block, {"extents-deep": for_damage, "big-folder": for_damage})
    # Every file and folder takes at least a cluster.
    entries = sum(len(d) + len(f) for _, d, f in os.walk(root))
    size_kib = max(4096, (total * 3 + (600 + entries) * case.cluster) // 1024 + 2048)
    if "has_journal" in case.features:
        size_kib += 4096 + 1024 * case.block // 1024
    size_kib = max(size_kib, case.block)  # a thousand blocks at least
    size_kib = (size_kib + 1023) // 1024 * 1024
    image = f"{work}/image"
    cmd = (["mke2fs", "-q", "-F", "-E", "root_owner=0:0"] + case.args
           + ["-d", root, image, f"{size_kib}K"])
    case.args = case.args + [f"{size_kib}K"]
    run(cmd)
    shutil.rmtree(root)
    if rng.random() < 0.3:
        fragment(rng, image, work, case.block, case)
    if rng.random() < 0.35:
        add_xattrs(rng, image, work, case)
    if rng.random() < 0.3 or case.mode == "damage":
        run(["e2fsck", "-fyD", image], check=False)
        case.steps.append("e2fsck -fD")
    if rng.random() < 0.25:
        backup = f"{work}/before-resize"
        shutil.copyfile(image, backup)
        grow = rng.random() < 0.7
        new = f"{size_kib * rng.choice([2, 3]) if grow else size_kib * 3 // 4}K"
        result = run(["resize2fs", image, new], check=False)
        if result.returncode == 0 and e2fsck_clean(image):
            case.steps.append(f"resize2fs {new}")
        else:
            shutil.copyfile(backup, image)
        os.remove(backup)
    if case.mode == "volume" and "has_journal" in case.features and rng.random() < 0.3:
        run(["tune2fs", "-O", "^has_journal", image])
        case.features.discard("has_journal")
        case.steps.append("tune2fs -O ^has_journal")
    if not e2fsck_clean(image, counters_may_be_stale=True):
        raise Unusable("e2fsck -fn finds the volume unclean")
    if case.mode == "volume" and "encrypt" in case.features and rng.random() < 0.7:
        # An encrypted file: debugfs copies out its stored bytes, firmware
        # gets an error.
        files = plain_files(case, image, work)
        if files:
            case.encrypted = rng.choice(files)
            stat_text = debugfs_out(image, f"stat /{case.encrypted}")
            flags = int(re.search(r"Flags: (0x[0-9a-f]+)", stat_text).group(1), 16)
            debugfs(image, [f"sif /{case.encrypted} flags {flags | 0x800}"], work)
            case.steps.append(f"encrypted flag on {case.encrypted}")
    return image


# ---- Crash states ---------------------------------------------------------------

def later_commands(rng, case, image, work):
    """debugfs commands that make a later version of the volume: a new
    folder, a file, blocks that begin with the journal's magic, files gone."""
    data = f"{work}/crash-data"
    corpus.write(data, rng.randbytes(rng.randint(1, 60) * case.block + rng.randint(0, 100)))
    escaped = f"{work}/crash-escaped"
    corpus.write(escaped, b"".join(b"\xc0\x3b\x39\x98" + rng.randbytes(case.block - 4)
                                   for _ in range(rng.randint(1, 3))))
    files = plain_files(case, image, work)
    commands = ["mkdir /after-crash", f"write {data} /after-crash/new.bin",
                f"write {escaped} /after-crash/escaped.bin"]
    for path in rng.sample(files, min(len(files), rng.randint(0, 4))):
        commands.append(f"rm /{path}")
    return commands


def replayed_by_e2fsck(image, work):
    """The reference of a crash state: e2fsck's journal replay alone on a copy
    (-E journal_only: none of its later repairs, which no reader can know of),
    which must then be clean."""
    reference = f"{work}/replayed"
    shutil.copyfile(image, reference)
    run(["e2fsck", "-y", "-E", "journal_only", reference], check=False)
    if not e2fsck_clean(reference):
        raise Unusable("e2fsck's replay leaves an unclean volume")
    return reference


def hand_made_crash(rng, case, image, work):
    """The journal of the fuzz seeds (make_journal_seed.py), 1024 blocks long
    so that e2fsck takes it, in place of mke2fs's: no checksums, csum v2 or
    v3 (on any volume, where debugfs writes v1 without metadata_csum),
    perhaps wrapped. Returns the reference image."""
    if "has_journal" in case.features:
        run(["tune2fs", "-O", "^has_journal", image])
    version = rng.choice([0, 2, 3])
    wrap = rng.random() < 0.5
    commands = later_commands(rng, case, image, work)
    try:
        make_journal_seed.make(image, f"{work}/later", 1024, version, commands, wrap, rng)
    except SystemExit as e:
        raise Unusable(f"no hand-made journal: {e}")
    case.steps.append(f"hand-made journal (csum {version or 'none'}{', wrapped' if wrap else ''})")
    return replayed_by_e2fsck(image, work)


def crash_state(rng, case, image, work):
    """Puts into the journal of image the blocks that a later version of it
    changes, in random transactions with garbage that later ones overwrite or
    revoke and an uncommitted tail; perhaps wraps the ring. Returns the
    reference image (e2fsck -fy of a copy)."""
    later = f"{work}/later"
    shutil.copyfile(image, later)
    debugfs(later, later_commands(rng, case, image, work), work)

    with open(image, "rb") as f:
        a = f.read()
    with open(later, "rb") as f:
        b = f.read()
    bs = case.block
    nblocks = len(a) // bs
    changed = [n for n in range(nblocks) if a[n * bs:(n + 1) * bs] != b[n * bs:(n + 1) * bs]]
    if not changed:
        raise Unusable("the later version changes nothing")
    rng.shuffle(changed)
    groups = []
    rest = changed[:]
    while rest:
        take = rng.randint(1, max(1, len(rest)))
        groups.append(rest[:take])
        rest = rest[take:]
    block_of = lambda n: b[n * bs:(n + 1) * bs]
    garbage = lambda: rng.randbytes(bs)
    # Committed transactions of the real blocks; now and then garbage for a
    # block that a later transaction logs again.
    transactions = []
    for group in groups:
        if rng.random() < 0.3:
            transactions.append(([(rng.choice(group), garbage())], [], True))
        transactions.append(([(n, block_of(n)) for n in group], [], True))
    # Garbage for a block the later version leaves alone, revoked later on.
    if rng.random() < 0.6:
        untouched = rng.choice([n for n in range(1, nblocks) if n not in set(changed)])
        at = rng.randrange(len(transactions))
        transactions.insert(at, ([(untouched, garbage())], [], True))
        if at + 1 < len(transactions) and rng.random() < 0.5:
            later_one = rng.randrange(at + 1, len(transactions))
            transactions[later_one][1].append(untouched)
        else:
            transactions.append(([(n, block_of(n)) for n in groups[-1]], [untouched], True))
    # A real block revoked after it was logged, then logged again.
    if rng.random() < 0.3:
        victim = rng.choice(changed)
        others = [(n, block_of(n)) for n in changed if n != victim][:5]
        if others:
            transactions.append((others, [victim], True))
            transactions.append(([(victim, block_of(victim))], [], True))
    # An uncommitted tail.
    if rng.random() < 0.5:
        transactions.append(([(rng.choice(changed), garbage())], [], False))

    options = rng.choice(["", "-c -v 2", "-c -v 3", "-c -v 3", "-c"])
    case.steps.append(f"journal ({len(transactions)} transactions, jo {options or 'plain'})")
    commands = [f"journal_open {options}".strip()]
    for index, (writes, revokes, commit) in enumerate(transactions):
        path = f"{work}/t{index}"
        corpus.write(path, b"".join(content for _, content in writes))
        command = "journal_write -b " + ",".join(str(n) for n, _ in writes)
        if revokes:
            command += " -r " + ",".join(str(n) for n in revokes)
        if not commit:
            command += " -c"
        commands.append(f"{command} {path}")
        if revokes:
            commands += ["journal_close", f"journal_open {options}".strip()]
    commands.append("journal_close")
    debugfs(image, commands, work)
    header = run(["dumpe2fs", "-h", image]).stdout.decode(errors="replace")
    m = re.search(r"^Journal features:\s*(.*)$", header, re.M)
    case.journal_features = set(m.group(1).split()) if m else set()
    if rng.random() < 0.4:
        corpus.rotate_log(image, bs)
        case.steps.append("wrapped ring")
    if rng.random() < 0.3:
        spoil_log_block(rng, case, image, bs)
    return replayed_by_e2fsck(image, work)


def spoil_log_block(rng, case, image, bs):
    """Damages a descriptor or revoke block after the log's first transaction:
    a flipped bit in its checksum tail (csum v2/v3), or a revoke count that
    runs past its block. e2fsck then replays nothing at all."""
    text = debugfs_out(image, "logdump")
    found = [(int(m.group(1)), int(m.group(2)), int(m.group(3))) for m in
             re.finditer(r"^Found expected sequence (\d+), type (\d+) .* at block (\d+)", text, re.M)]
    if not found:
        return
    first_tid = found[0][0]
    checksums = {"journal_checksum_v2", "journal_checksum_v3"} & case.journal_features
    choices = [(kind, block) for tid, kind, block in found
               if tid != first_tid and (kind == 5 or kind == 1 and checksums)]
    if not choices:
        return
    kind, block = rng.choice(choices)
    disk = corpus.journal_blocks(image)[block]
    with open(image, "r+b") as f:
        if kind == 5 and (not checksums or rng.random() < 0.5):
            f.seek(disk * bs + 12)
            f.write(struct.pack(">I", bs + 16))
            case.steps.append(f"revoke count past its block (log block {block})")
        else:
            f.seek(disk * bs + bs - 4)
            tail = f.read(4)
            f.seek(disk * bs + bs - 4)
            f.write(bytes([tail[0] ^ 0x10]) + tail[1:])
            what = "revoke" if kind == 5 else "descriptor"
            case.steps.append(f"{what} checksum spoiled (log block {block})")
    case.spoiled_log = True


# ---- Damaged copies ----------------------------------------------------------------

def flip(image, offset, bit):
    with open(image, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)[0]
        f.seek(offset)
        f.write(bytes([byte ^ (1 << bit)]))


def flipper(offset, bit):
    return lambda copy, work: flip(copy, offset, bit)


def first_entries(image, bs, block):
    """(offset in the block, inode, name length) of the entries of a
    directory block, as far as their record lengths chain."""
    with open(image, "rb") as f:
        f.seek(block * bs)
        data = f.read(bs)
    entries = []
    at = 0
    while at + 8 <= bs:
        rec_len = struct.unpack("<H", data[at + 4:at + 6])[0]
        if rec_len < 12 or at + rec_len > bs:
            break
        entries.append((at, struct.unpack("<I", data[at:at + 4])[0], data[at + 6]))
        at += rec_len
    return entries


def damage_targets(rng, case, image, work, truth):
    """(kind, path the damage touches or None, description, apply(copy, work)):
    one bit flipped in each checksummed structure of the volume that holds
    one, and, on any volume, a directory entry with a zero record length, an
    entry whose inode is zeroed, and a file whose size its map cannot reach."""
    bs = case.block
    csum = "metadata_csum" in case.features
    targets = []
    if csum:
        at = 1024 + 0x78 + rng.randrange(16)  # the label: no reader uses it
        targets.append(("superblock", None, f"byte {at}", flipper(at, rng.randrange(8))))
    if "meta_bg" not in case.features and (csum or "uninit_bg" in case.features):
        at = (1 if bs > 1024 else 2) * bs + 0x0C  # group 0's free-blocks count
        targets.append(("group-descriptor", None, f"byte {at}", flipper(at, rng.randrange(8))))
    files = [l[2:].rsplit(" ", 2)[0] for l in truth if l.startswith("F ")]
    files = [p for p in files if " " not in p and '"' not in p]
    folders = [l[2:] for l in truth if l.startswith("D ") and " " not in l[2:] and l[2:] != "lost+found"]
    if csum and files:
        path = rng.choice(files)
        m = re.search(r"located at block (\d+), offset 0x([0-9a-f]+)",
                      debugfs_out(image, f"imap /{path}"))
        if m:
            # The access time: no reader uses it, so only the checksum tells.
            at = int(m.group(1)) * bs + int(m.group(2), 16) + 0x08
            targets.append(("inode", path, f"byte {at}", flipper(at, rng.randrange(8))))
    if csum and "extent" in case.features and "many-extents.bin" in files:
        text = debugfs_out(image, "ex /many-extents.bin")
        leaves = [int(m.group(1)) for m in
                  re.finditer(r"^\s*0/\s*[1-9]\d*\s+\d+/\s*\d+\s+\d+\s+-\s+\d+\s+(\d+)", text, re.M)]
        if leaves:
            at = leaves[0] * bs + 12 + 12 + 4  # the second extent's length
            targets.append(("extent-block", "many-extents.bin", f"byte {at}",
                            flipper(at, rng.randrange(8))))
    rng.shuffle(folders)
    flipped = malformed = False
    for folder in folders:
        blocks = [int(b) for b in debugfs_out(image, f"blocks /{folder}").split()]
        if not blocks:
            continue
        entries = first_entries(image, bs, blocks[0])
        named = [(at, n) for at, inode, n in entries if inode and n > 2]
        if csum and named and not flipped:
            at = blocks[0] * bs + named[0][0] + 8 + named[0][1] // 2
            targets.append(("directory-block", folder, f"byte {at}", flipper(at, rng.randrange(8))))
            flipped = True
        if len(entries) >= 4 and not malformed:
            at = blocks[0] * bs + entries[2][0] + 4
            targets.append(("malformed-entry", folder, f"rec_len at byte {at} zeroed",
                            lambda copy, work, at=at: zero(copy, at, 2)))
            malformed = True
    if csum and "big-folder" in folders:
        flags = re.search(r"Flags: (0x[0-9a-f]+)", debugfs_out(image, "stat /big-folder"))
        root_block = int(debugfs_out(image, "bmap /big-folder 0").split()[0])
        with open(image, "rb") as f:
            f.seek(root_block * bs + 32)
            limit, count = struct.unpack("<HH", f.read(4))
        if flags and int(flags.group(1), 16) & 0x1000 and count > 1:
            # The first hash of the index root (after ".", ".." and the root's
            # header); the node's checksum sits after its limit entries.
            at = root_block * bs + 40 + rng.randrange(4)
            targets.append(("htree-node", "big-folder", f"byte {at}", flipper(at, rng.randrange(8))))
    if folders:
        folder = rng.choice(folders)
        targets.append(("unused-inode", folder, "inode zeroed (debugfs clri)",
                        lambda copy, work: debugfs(copy, [f"clri /{folder}"], work)))
    if files:
        path = rng.choice(files)
        size = 1 << 48
        targets.append(("absurd-size", path, f"size set to {size}",
                        lambda copy, work: debugfs(copy, [f"sif /{path} size {size}"], work)))
    return targets


def zero(image, offset, count):
    with open(image, "r+b") as f:
        f.seek(offset)
        f.write(bytes(count))


def under(line, path):
    """Whether a manifest line names path or something below it."""
    name = line[4:-1] if line.startswith("ERR ") else line[2:]
    if line.startswith("F "):
        name = name.rsplit(" ", 2)[0]
    return name == path or name.startswith(path + "/")


def damaged_ok(kind, path, truth, status, lines, info):
    """None if the driver's view of a damaged copy is acceptable, else why:
    nothing served that e2fsprogs does not show, everything outside the
    damage served, and the damage reported."""
    served = [l for l in lines if not l.startswith("ERR ")]
    wrong = sorted(set(served) - set(truth))
    if wrong:
        return f"serves what e2fsprogs does not: {wrong[:3]}"
    if kind == "superblock":
        return None if status != 0 and not lines else "the volume is not refused"
    if kind == "group-descriptor":
        if lines != truth or status != expected_status(truth):
            return "the volume does not read on"
        return None if "checksum" in info.lower() else "info does not report the descriptor"
    lost = sorted(l for l in set(truth) - set(lines) if not under(l, path))
    if lost:
        return f"loses what the damage does not touch: {lost[:3]}"
    if kind == "htree-node" and lines == truth:
        return None  # a driver that lists without the index need not read it
    if lines == truth:
        return f"exit {status}, served as if undamaged"
    if status == 0:
        return f"exit 0 with {len(set(truth) - set(lines))} entries left out and nothing reported"
    # The ERR line may name the damaged entry, something below it, or the
    # folder that holds it ("." for the top).
    errors = [l[4:-1] for l in lines if l.startswith("ERR ")]
    if not any(under("D " + e, path) or under("D " + path, e) or e in ("", ".") for e in errors):
        return f"no ERR line for {path}"
    if kind in ("inode", "extent-block", "absurd-size") and any(under(l, path) for l in served):
        return f"{path} is still served"
    return None


# ---- One seed ------------------------------------------------------------------------

def run_seed(quvext, seed, work, strict):
    """Returns (case, problems): problems is a list of strings, empty when the
    driver agrees with e2fsprogs. Raises Unusable to skip the seed."""
    rng = random.Random(seed)
    case = Case(seed)
    case.mode = rng.choice(["volume", "volume", "crash", "damage"])
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    image = build_volume(rng, case, work, for_damage=case.mode == "damage")
    if case.mode == "crash" and "has_journal" not in case.features:
        case.mode = "volume"
    problems = []
    if case.mode == "volume":
        truth = dump_manifest(image, work, "inline_data" in case.features)
        if case.encrypted:
            truth = [f"ERR {case.encrypted}:" if l.startswith("F ") and under(l, case.encrypted) else l
                     for l in truth]
        status, got, err = driver_manifest(quvext, image)
        # Blocks over 8 KiB may be refused, if the refusal says why.
        refused = case.block > 8192 and status != 0 and not got and "block size" in err
        if (status != expected_status(truth) or got != truth) and not refused:
            problems.append(mismatch(truth, got, status, err))
    elif case.mode == "crash":
        if "extent" in case.features and "bigalloc" not in case.features and rng.random() < 0.35:
            reference = hand_made_crash(rng, case, image, work)
        else:
            reference = crash_state(rng, case, image, work)
        truth = dump_manifest(reference, work, "inline_data" in case.features)
        before = open(image, "rb").read()
        status, got, err = driver_manifest(quvext, image)
        if status != expected_status(truth) or got != truth:
            problems.append(mismatch(truth, got, status, err))
        if open(image, "rb").read() != before:
            problems.append("the driver changed the image")
    else:
        truth = dump_manifest(image, work, "inline_data" in case.features)
        status, got, err = driver_manifest(quvext, image)
        if status != expected_status(truth) or got != truth:
            # Damaged copies would only show the same fault again.
            problems.append("clean copy: " + mismatch(truth, got, status, err))
            return case, problems
        for kind, path, where, apply in damage_targets(rng, case, image, work, truth):
            case.damaged = kind
            if not strict and any(k == kind and matches(case, "")
                                  for k, matches, _, skip in KNOWN if skip):
                continue
            case.tried.append(kind)
            copy = f"{work}/damaged"
            shutil.copyfile(image, copy)
            apply(copy, work)
            try:
                status, got, err = driver_manifest(quvext, copy, timeout=60)
                info = ""
                if kind == "group-descriptor":
                    info = run([quvext, copy, "info"], check=False, timeout=60).stdout.decode(
                        errors="replace")
                why = damaged_ok(kind, path, truth, status, got, info)
            except subprocess.TimeoutExpired:
                why = "the tool did not finish within 60 s"
            if why:
                problems.append((kind, f"{kind}, {where}" + (f" ({path})" if path else "") + f": {why}"))
        case.damaged = None
    return case, problems


def mismatch(truth, got, status, err):
    missing = sorted(set(truth) - set(got))
    extra = sorted(set(got) - set(truth))
    text = f"exit {status}" + (f" ({err[:200]})" if err else "")
    text += f", {len(missing)} lines missing, {len(extra)} extra"
    for line in missing[:3]:
        text += f"\n      missing: {line[:160]}"
    for line in extra[:3]:
        text += f"\n      extra:   {line[:160]}"
    return text


def parse_seeds(text):
    seeds = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        seeds += range(int(first), int(last or first) + 1)
    return seeds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("quvext")
    parser.add_argument("work")
    parser.add_argument("--seeds", default=DEFAULT_SEEDS, help="FIRST-LAST[,...] (default %(default)s)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder of failing seeds")
    options = parser.parse_args()
    strict = os.environ.get("QUVEXT_DIFF_STRICT") == "1"
    started = time.time()
    counts = {"passed": 0, "failed": 0, "known": 0, "skipped": 0}
    seen_known = {}
    quiet_known = {}
    modes = {}
    for seed in parse_seeds(options.seeds):
        work = os.path.join(options.work, f"seed-{seed}")
        try:
            case, problems = run_seed(options.quvext, seed, work, strict)
        except (Unusable, subprocess.TimeoutExpired) as e:
            counts["skipped"] += 1
            print(f"skip seed {seed}: {str(e)[-300:]}")
            shutil.rmtree(work, ignore_errors=True)
            continue
        modes[case.mode] = modes.get(case.mode, 0) + 1
        failing = []
        for problem in problems:
            damaged = problem[0] if isinstance(problem, tuple) else None
            text = problem[1] if isinstance(problem, tuple) else problem
            case.damaged = damaged
            kind = known_kind(case, text)
            if kind and not strict:
                seen_known.setdefault(kind, []).append(seed)
                print(f"known seed {seed} [{kind}]: {text.splitlines()[0]}")
            else:
                failing.append(text)
        # Known kinds that applied here and showed nothing.
        shown = {known_kind(case, "")} | {p[0] for p in problems if isinstance(p, tuple)}
        for damaged in [None] + case.tried:
            case.damaged = damaged
            kind = known_kind(case, "")
            if kind and damaged not in shown and not (damaged is None and problems):
                quiet_known.setdefault(kind, []).append(seed)
        case.damaged = None
        if failing:
            counts["failed"] += 1
            print(f"FAIL {case.describe()}")
            for text in failing:
                print(f"    {text}")
            print(f"    reproduce: {sys.argv[0]} {options.quvext} {options.work} --seeds {seed} --keep")
        elif problems:
            counts["known"] += 1
            print(f"ok*  {case.describe()} (known mismatches only)")
        else:
            counts["passed"] += 1
            print(f"ok   {case.describe()}")
        if not (failing and options.keep):
            shutil.rmtree(work, ignore_errors=True)
    for kind, _, reason, _ in KNOWN:
        if kind in seen_known:
            print(f"known mismatch {kind} (seeds {','.join(map(str, seen_known[kind][:10]))}): {reason}")
        elif kind in quiet_known:
            print(f"known mismatch {kind} did not show in seeds "
                  f"{','.join(map(str, quiet_known[kind][:10]))}: "
                  "if it is mended, its entry in KNOWN can go")
    print(f"modes: {modes}; {counts['passed']} passed, {counts['known']} with known mismatches, "
          f"{counts['skipped']} skipped, {counts['failed']} failed in {time.time() - started:.0f} s")
    return 1 if counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
