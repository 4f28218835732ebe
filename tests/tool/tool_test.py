#!/usr/bin/env python3
"""The quvext host tool as a user meets it: a table of command lines, each
with the exit code and what standard output and standard error must hold.

Small images are made here with mke2fs -d, debugfs and sfdisk: a Debian-like
tree with links, UTF-8 names and names firmware cannot open; a volume whose
directory is linked below itself; an MBR disk with a logical partition; and
images cut short.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "corpus"))
import corpus  # noqa: E402

MTIME = 1_600_000_000  # 2020-09-13 12:26:40 UTC
with open(os.path.join(HERE, "..", "..", "CMakeLists.txt"), encoding="utf-8") as _cmake:
    VERSION = re.search(r"^project\(quvext VERSION (\S+)", _cmake.read(), re.M).group(1)


def populate(root):
    w = corpus.write
    w(f"{root}/etc/hostname", b"demo\n")
    w(f"{root}/etc/network/interfaces", b"auto lo\n")
    w(f"{root}/etc/network/if-up.d/ntp", b"#!/bin/sh\n")
    w(f"{root}/boot/vmlinuz-6.1", corpus.pattern(5000, 1))
    w(f"{root}/boot/grub/grub.cfg", b"set timeout=1\n")
    w(f"{root}/usr/lib/libdemo.so", b"lib\n")
    w(f"{root}/usr/share/man/man3/Locale::gettext.3pm.gz", b"perl\n")
    w(f"{root}/usr/share/doc/trailing.", b"dot\n")
    w(f"{root}/usr/share/doc/ leading", b"space\n")
    w(f"{root}/usr/share/doc/back\\slash", b"backslash\n")
    w(f"{root}/usr/share/doc/README", b"upper\n")
    w(f"{root}/usr/share/doc/readme", b"lower\n")
    w(f"{root}/docs/R\u00e9sum\u00e9.txt".encode(), b"cv\n")
    os.symlink("boot/vmlinuz-6.1", f"{root}/vmlinuz")
    os.symlink("usr/lib", f"{root}/lib")
    os.mkfifo(f"{root}/docs/a-pipe")
    for dirpath, dirnames, filenames in os.walk(root):
        for name in filenames + dirnames:
            path = os.path.join(dirpath, name)
            if not os.path.islink(path):
                os.utime(path, (MTIME, MTIME))


def write_mbr(disk, lba, entries):
    """A partition table at sector lba: (type, first sector, sectors) entries,
    the first sector counted from lba."""
    table = bytearray(66)
    for i, (kind, first, sectors) in enumerate(entries):
        table[16 * i:16 * i + 16] = struct.pack("<BBBBBBBBII", 0, 0, 2, 0, kind, 0xFE, 0xFF, 0xFF,
                                               first, sectors)
    table[64:66] = b"\x55\xaa"
    with open(disk, "r+b") as f:
        f.seek(lba * 512 + 446)
        f.write(table)


def build_images(work):
    images = {}
    root = os.path.join(work, "root")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    populate(root)
    images["tree"] = os.path.join(work, "tree.img")
    corpus.mke2fs(images["tree"], root, ["-t", "ext4", "-L", "rootfs"], "8M")

    # /a/b/loop is a second entry for /a: a directory inside itself.
    loop_root = os.path.join(work, "loop-root")
    shutil.rmtree(loop_root, ignore_errors=True)
    corpus.write(f"{loop_root}/a/b/file", b"in b\n")
    images["loop"] = os.path.join(work, "loop.img")
    corpus.mke2fs(images["loop"], loop_root, ["-t", "ext4"], "4M")
    subprocess.run(["debugfs", "-w", "-R", "ln /a /a/b/loop", images["loop"]], check=True,
                   capture_output=True)

    # An MBR disk: a primary FAT partition, then an extended one whose first
    # record holds a logical ext4 partition (number 5).
    small_root = os.path.join(work, "small-root")
    shutil.rmtree(small_root, ignore_errors=True)
    corpus.write(f"{small_root}/on-logical.txt", b"found in a logical partition\n")
    ext = os.path.join(work, "logical.ext4")
    corpus.mke2fs(ext, small_root, ["-t", "ext4", "-L", "logical"], "4M")
    images["logical"] = os.path.join(work, "logical.img")
    with open(images["logical"], "wb") as f:
        f.truncate(12 * 1024 * 1024)
    write_mbr(images["logical"], 0, [(0x0C, 2048, 4096), (0x05, 8192, 16384)])
    write_mbr(images["logical"], 8192, [(0x83, 2048, 8192)])
    with open(images["logical"], "r+b") as f, open(ext, "rb") as src:
        f.seek(10240 * 512)
        f.write(src.read())

    # A GPT disk cut inside its ext4 partition, and a bare volume cut short.
    gpt_root = os.path.join(work, "gpt-root")
    shutil.rmtree(gpt_root, ignore_errors=True)
    os.makedirs(gpt_root)
    images["cut-gpt"] = os.path.join(work, "cut-gpt.img")
    corpus.gpt_disk(images["cut-gpt"], gpt_root, work, 5)
    with open(images["cut-gpt"], "r+b") as f:
        f.truncate(8 * 1024 * 1024)
    images["cut-volume"] = os.path.join(work, "cut-volume.img")
    shutil.copyfile(images["tree"], images["cut-volume"])
    with open(images["cut-volume"], "r+b") as f:
        f.truncate(6 * 1024 * 1024)

    # A GPT disk whose primary header is damaged (firmware reads the backup),
    # and one whose backup is damaged too.
    images["backup-gpt"] = os.path.join(work, "backup-gpt.img")
    corpus.gpt_disk(images["backup-gpt"], gpt_root, work, 5)
    with open(images["backup-gpt"], "r+b") as f:
        f.seek(512 + 16)
        f.write(b"\xde\xad")
    images["no-gpt"] = os.path.join(work, "no-gpt.img")
    shutil.copyfile(images["backup-gpt"], images["no-gpt"])
    with open(images["no-gpt"], "r+b") as f:
        f.seek(-512 + 16, os.SEEK_END)
        f.write(b"\xde\xad")

    # Volumes the driver refuses, each for one cause.
    images["boot-code"] = os.path.join(work, "boot-code.img")
    shutil.copyfile(images["tree"], images["boot-code"])
    with open(images["boot-code"], "r+b") as f:
        f.write(b"\xeb\x63\x90")
    images["big-blocks"] = os.path.join(work, "big-blocks.img")
    corpus.mke2fs(images["big-blocks"], small_root, ["-t", "ext4", "-b", "65536"], "16M")
    images["bad-checksum"] = os.path.join(work, "bad-checksum.img")
    shutil.copyfile(images["tree"], images["bad-checksum"])
    with open(images["bad-checksum"], "r+b") as f:
        f.seek(1024 + 0x78)  # the label, left out of the checksum
        f.write(b"X")

    # Damage the driver leaves out of a listing: a directory block of /etc
    # whose checksum fails (a name changed), and group 0's descriptor.
    images["damaged-dir"] = os.path.join(work, "damaged-dir.img")
    shutil.copyfile(images["tree"], images["damaged-dir"])
    etc_block = int(subprocess.run(["debugfs", "-R", "blocks /etc", images["tree"]],
                                   capture_output=True, text=True, check=True).stdout.split()[0])
    with open(images["tree"], "rb") as f:
        f.seek(1024 + 0x18)  # s_log_block_size
        block_size = 1024 << int.from_bytes(f.read(4), "little")
    with open(images["damaged-dir"], "r+b") as f:
        f.seek(etc_block * block_size + 24 + 8)
        name = f.read(1)
        f.seek(-1, 1)
        f.write(bytes([name[0] ^ 0x20]))
    images["damaged-descriptor"] = os.path.join(work, "damaged-descriptor.img")
    shutil.copyfile(images["tree"], images["damaged-descriptor"])
    with open(images["damaged-descriptor"], "r+b") as f:
        # The descriptors follow the superblock's block; group 0's free-blocks count.
        f.seek(max(2048, block_size) + 0x0C)
        f.write(b"\x01")

    # Encrypted inodes: listed by firmware, never opened.
    locked_root = os.path.join(work, "locked-root")
    shutil.rmtree(locked_root, ignore_errors=True)
    corpus.write(f"{locked_root}/plain.txt", b"plain\n")
    corpus.write(f"{locked_root}/locked-file", b"ciphertext")
    corpus.write(f"{locked_root}/locked/inside", b"hidden")
    images["encrypted"] = os.path.join(work, "encrypted.img")
    corpus.mke2fs(images["encrypted"], locked_root, ["-t", "ext4", "-O", "encrypt"], "8M")
    corpus.set_inode_flag(images["encrypted"], "/locked-file", 0x800)
    corpus.set_inode_flag(images["encrypted"], "/locked", 0x800)

    # A 64 MiB file that is all hole but for 4 KiB in its middle.
    sparse_root = os.path.join(work, "sparse-root")
    shutil.rmtree(sparse_root, ignore_errors=True)
    corpus.sparse(f"{sparse_root}/holes.bin", 64 << 20, [(32 << 20, corpus.pattern(4096, 3))])
    images["sparse"] = os.path.join(work, "sparse.img")
    corpus.mke2fs(images["sparse"], sparse_root, ["-t", "ext4"], "8M")
    return images


def lines(*wanted):
    return lambda text: all(line in text.splitlines() for line in wanted)


def has(*parts):
    return lambda text: all(part in text for part in parts)


def lacks(*parts):
    return lambda text: not any(part in text for part in parts)


def single_line(text):
    return len(text.splitlines()) == 1


def f_line(path, data):
    return f"F {path} {len(data)} {zlib.crc32(data):08x}"


def manifest_of(text):
    return [l for l in text.splitlines() if l]


ERR_COLON = "ERR usr/share/man/man3/Locale::gettext.3pm.gz: not found"
TREE_ERRS = ("usr/share/doc/trailing.", "usr/share/doc/ leading", "usr/share/doc/back\\slash",
             "usr/share/doc/readme")

# name, image, arguments (the image's path goes where IMAGE stands, else first),
# exit code, checks on stdout, checks on stderr ({image} stands for the path)
CASES = [
    # Doubled, trailing and backslash separators name the same directory.
    ("ls doubled separator", "tree", ["ls", "/etc//network"], 0,
     [lines("interfaces", "if-up.d/")], [lambda e: e == ""]),
    ("ls trailing separator", "tree", ["ls", "/etc/network/"], 0, [lines("interfaces")], []),
    ("ls backslashes", "tree", ["ls", "\\etc\\network"], 0, [lines("interfaces")], []),
    ("ls dot and dot-dot", "tree", ["ls", "/etc/./network/../network"], 0, [lines("interfaces")], []),
    ("ls above the root", "tree", ["ls", "/.."], 1, [], [has("not found"), single_line]),
    ("manifest doubled separator", "tree", ["manifest", "/etc//network"], 0,
     [lambda o: manifest_of(o) == ["D if-up.d", f_line("if-up.d/ntp", b"#!/bin/sh\n"),
                                  f_line("interfaces", b"auto lo\n")]],
     []),
    ("tree doubled separator", "tree", ["tree", "/etc//network"], 0,
     [lambda o: o.splitlines() == ["interfaces", "if-up.d/", "    ntp"]
      or sorted(o.splitlines()) == sorted(["interfaces", "if-up.d/", "    ntp"])], []),
    ("cat doubled separator", "tree", ["cat", "//etc//hostname"], 0, [lambda o: o == "demo\n"], []),
    # Names firmware cannot open are reported; the walk goes on and exits 1.
    ("manifest reports unreachable names", "tree", ["manifest"], 1,
     [lines(ERR_COLON + " (firmware cannot open this name)", f_line("etc/hostname", b"demo\n"),
            f_line("usr/share/doc/README", b"upper\n"), f_line("docs/R\u00e9sum\u00e9.txt", b"cv\n"),
            f_line("usr/lib/libdemo.so", b"lib\n")),
      has(*[f"ERR {p}: " for p in TREE_ERRS]),
      lambda o: "ERR usr/share/doc/readme: firmware opens 'README' by this name" in o,
      lacks("vmlinuz\n", "a-pipe", "F usr/share/doc/readme")],
     [has("5 entries could not be read")]),
    ("tree goes on past unreachable names", "tree", ["tree", "/"], 1,
     [has("etc/", "    hostname", "Locale::gettext.3pm.gz", "R\u00e9sum\u00e9.txt")],
     [has("quvext: /usr/share/man/man3/Locale::gettext.3pm.gz: not found")]),
    # A directory linked inside itself is reported, not walked forever.
    ("manifest of a directory inside itself", "loop", ["manifest"], 1,
     [lines("D a", "D a/b", f_line("a/b/file", b"in b\n")), has("ERR a/b/loop: volume corrupted")],
     []),
    ("tree of a directory inside itself", "loop", ["tree", "/a"], 1, [has("b/")],
     [has("/a/b/loop: volume corrupted")]),
    # Firmware's view of names and of links.
    ("ls -l marks names that are not ASCII", "tree", ["ls", "-l", "/docs"], 0,
     [lambda o: re.search(r"^--u- +3 2020-09-13 12:26:40 R\u00e9sum\u00e9\.txt$", o, re.M) is not None],
     []),
    ("ls -l of a file prints its long line", "tree", ["ls", "-l", "/etc/hostname"], 0,
     [lambda o: re.fullmatch(r"---- +5 2020-09-13 12:26:40 /etc/hostname\n", o) is not None], []),
    # Encrypted inodes are flagged and named as such.
    ("ls -l flags encrypted entries", "encrypted", ["ls", "-l", "/"], 0,
     [lambda o: re.search(r"^---e +10 .* locked-file$", o, re.M) is not None,
      lambda o: re.search(r"^d--e +\d+ .* locked/$", o, re.M) is not None,
      lambda o: re.search(r"^---- +6 .* plain\.txt$", o, re.M) is not None], []),
    ("cat of an encrypted file", "encrypted", ["cat", "/locked-file"], 1, [lambda o: o == ""],
     [lambda e: e == "quvext: /locked-file: encrypted (firmware cannot read it)\n"]),
    ("cat below an encrypted folder", "encrypted", ["cat", "/locked/inside"], 1, [],
     [lambda e: e == "quvext: /locked/inside: /locked is encrypted (firmware cannot read it)\n"]),
    ("manifest names encrypted entries", "encrypted", ["manifest"], 1,
     [lines("ERR locked-file: encrypted (firmware cannot read it)",
            "ERR locked: encrypted (firmware cannot read it)", f_line("plain.txt", b"plain\n"))],
     [has("2 entries could not be read")]),
    ("ls --units shows the units firmware gets", "tree", ["--units", "IMAGE", "ls", "/docs"], 0,
     [lines("R\\uFFC3\\uFFA9sum\\uFFC3\\uFFA9.txt")], []),
    ("stat of a name that is not ASCII", "tree", ["stat", "/docs/R\u00e9sum\u00e9.txt"], 0,
     [has("firmware gets R\\uFFC3\\uFFA9sum\\uFFC3\\uFFA9.txt")], []),
    ("stat of a symbolic link", "tree", ["stat", "/vmlinuz"], 1, [lambda o: o == ""],
     [lambda e: e == "quvext: /vmlinuz: not visible to firmware (symbolic link)\n"]),
    ("cat below a symbolic link", "tree", ["cat", "/lib/libdemo.so"], 1, [],
     [has("/lib/libdemo.so: not visible to firmware (/lib is a symbolic link)")]),
    ("cat of a pipe", "tree", ["cat", "/docs/a-pipe"], 1, [],
     [has("/docs/a-pipe: not visible to firmware (pipe)")]),
    ("stat of a missing name", "tree", ["stat", "/boot/nope"], 1, [],
     [lambda e: e == "quvext: /boot/nope: not found\n"]),
    # Partitions as firmware finds them.
    ("logical MBR partition found", "logical", ["cat", "/on-logical.txt"], 0,
     [lambda o: o == "found in a logical partition\n"], [lambda e: e == ""]),
    ("logical partition by number", "logical", ["--partition=5", "IMAGE", "info"], 0, [has("Label:       logical")], []),
    ("verbose names the partition", "logical", ["-v", "IMAGE", "ls"], 0, [],
     [lambda e: e == "quvext: using partition 5\n"]),
    ("partition beyond the end of the image", "cut-gpt", ["--partition", "2", "IMAGE", "ls"], 1, [],
     [lambda e: e == "quvext: {image}: partition 2 ends beyond the end of the image (8 MiB < 11 MiB)\n"]),
    ("info on a volume cut short warns", "cut-volume", ["info"], 0, [has("Label:       rootfs")],
     [has("warning:", "holds 6 MiB of a 8 MiB volume")]),
    ("ls on a volume cut short warns", "cut-volume", ["ls", "/etc"], 0, [has("hostname")],
     [has("warning:", "holds 6 MiB of a 8 MiB volume")]),
    ("damaged primary GPT: the backup is read", "backup-gpt", ["-v", "IMAGE", "cat", "/on-gpt.txt"], 0,
     [lambda o: o == "found behind a FAT partition\n"],
     [lambda e: e == "quvext: using partition 2\n"]),
    ("both GPT headers damaged: no partitions", "no-gpt", ["ls"], 1, [],
     [lambda e: e == "quvext: {image}: not an ext volume the driver accepts\n"]),
    # Refusals name their cause.
    ("refused: boot code in the first sector", "boot-code", ["ls"], 1, [],
     [lambda e: e == "quvext: {image}: first sector is not zero (boot code?)\n"]),
    ("refused: 64 KiB blocks", "big-blocks", ["ls"], 1, [],
     [lambda e: e == "quvext: {image}: block size 65536 bytes is not supported (1024 to 8192)\n"]),
    ("refused: bad superblock checksum", "bad-checksum", ["ls", "/etc"], 1, [],
     [lambda e: re.fullmatch(r"quvext: \{image\}: bad superblock checksum \(stored "
                             r"0x[0-9a-f]{8}, computed 0x[0-9a-f]{8}\)\n", e)]),
    # Damage is never taken for a clean volume.
    ("manifest names a directory with a damaged block", "damaged-dir", ["manifest", "/"], 1,
     [has("ERR etc: volume corrupted (entries left out,"), has("D usr")], []),
    ("tree names it on stderr", "damaged-dir", ["tree", "/"], 1, [has("usr/")],
     [has("/etc: volume corrupted (entries left out,")]),
    ("info: descriptors whose checksums match", "tree", ["info"], 0,
     [has("Descriptors: ", "every checksum matches")], []),
    ("info: a descriptor that fails its checksum", "damaged-descriptor", ["info"], 0,
     [has("Descriptors: 1 of ", "(the first: group 0)")], []),
    # Options.
    ("unknown short option", "tree", ["-p", "2", "IMAGE", "ls"], 2, [],
     [lambda e: e == "quvext: unknown option '-p' (see --help)\n"]),
    ("unknown long option", "tree", ["--frob", "IMAGE", "ls"], 2, [], [has("unknown option '--frob'")]),
    ("partition needs a number", "tree", ["--partition=two", "IMAGE", "ls"], 2, [],
     [has("--partition takes a number")]),
    ("unknown command", "tree", ["frob"], 2, [], [has("unknown command 'frob'")]),
    ("help explains the ls -l columns", None, ["--help"], 0,
     [has("FLAGS SIZE DATE TIME NAME", "'u' a name that is not plain ASCII", "--units",
          "'e' encrypted", "in the order firmware gets the entries", "never overwritten")], []),
    ("version is the project's", None, ["--version"], 0,
     [lambda o: o == f"quvext {VERSION}\n"], [lambda e: e == ""]),
]


def run_case(quvext, images, case):
    name, image_key, args, want_exit, out_checks, err_checks = case
    image = images.get(image_key, "")
    # The image goes where IMAGE stands, else first.
    if "IMAGE" in args:
        args = [image if a == "IMAGE" else a for a in args]
    elif image:
        args = [image] + args
    argv = [quvext] + args
    try:
        run = subprocess.run(argv, capture_output=True, timeout=120)
    except subprocess.TimeoutExpired:
        return ["did not finish within 120 s"], "", ""
    out = run.stdout.decode("utf-8", "surrogateescape")
    err = run.stderr.decode("utf-8", "surrogateescape")
    problems = []
    if want_exit is not None and run.returncode != want_exit:
        problems.append(f"exit {run.returncode}, wanted {want_exit}")
    for i, check in enumerate(out_checks):
        if not check(out):
            problems.append(f"stdout check {i + 1}")
    for i, check in enumerate(err_checks):
        if not check(err.replace(image, "{image}") if image else err):
            problems.append(f"stderr check {i + 1}")
    return problems, out, err


def cp_checks(quvext, images, work):
    """cp: bounded, goes on past unreachable names, keeps times, refuses a
    file as the destination of a directory."""
    failures = []
    dest = os.path.join(work, "cp-dest")
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    run = subprocess.run([quvext, images["tree"], "cp", "/etc//network", dest], capture_output=True)
    copied = sorted(os.path.relpath(os.path.join(d, n), dest)
                    for d, ds, fs in os.walk(dest) for n in ds + fs)
    if run.returncode != 0 or copied != ["network", "network/if-up.d", "network/if-up.d/ntp",
                                         "network/interfaces"]:
        failures.append(f"cp of a doubled-separator path: exit {run.returncode}, {copied}")
    for rel in ("network", "network/interfaces", "network/if-up.d"):
        if int(os.stat(os.path.join(dest, rel)).st_mtime) != MTIME:
            failures.append(f"cp keeps the modification time of {rel}")

    whole = os.path.join(work, "cp-whole")
    shutil.rmtree(whole, ignore_errors=True)
    run = subprocess.run([quvext, images["tree"], "cp", "/", whole], capture_output=True)
    err = run.stderr.decode("utf-8", "surrogateescape")
    if run.returncode != 1 or "Locale::gettext.3pm.gz: not found" not in err or \
            not os.path.exists(os.path.join(whole, "usr/share/doc/README")) or \
            not os.path.exists(os.path.join(whole, "docs/R\u00e9sum\u00e9.txt")):
        failures.append(f"cp / goes on past unreachable names: exit {run.returncode}\n{err}")

    loop_dest = os.path.join(work, "cp-loop")
    shutil.rmtree(loop_dest, ignore_errors=True)
    run = subprocess.run([quvext, images["loop"], "cp", "/a", loop_dest], capture_output=True,
                         timeout=60)
    if run.returncode != 1 or os.path.exists(os.path.join(loop_dest, "b/loop/b")):
        failures.append(f"cp of a directory inside itself: exit {run.returncode}")

    a_file = os.path.join(work, "a-file")
    with open(a_file, "w") as f:
        f.write("x")
    run = subprocess.run([quvext, images["tree"], "cp", "/etc", a_file], capture_output=True)
    if run.returncode != 1 or b"is a file" not in run.stderr:
        failures.append(f"cp of a directory onto a file: exit {run.returncode} {run.stderr!r}")

    # An existing copy is never overwritten, neither a file nor one in a tree.
    run = subprocess.run([quvext, images["tree"], "cp", "/etc/hostname", a_file],
                         capture_output=True)
    with open(a_file) as f:
        kept = f.read()
    if run.returncode != 1 or kept != "x" or run.stderr.decode() != \
            f"quvext: {a_file}: already exists (cp does not overwrite; remove it first)\n":
        failures.append(f"cp onto an existing file: exit {run.returncode} {run.stderr!r} {kept!r}")
    run = subprocess.run([quvext, images["tree"], "cp", "/etc//network", dest], capture_output=True)
    err = run.stderr.decode()
    if run.returncode != 1 or "network/interfaces: already exists" not in err or \
            "2 entries could not be read" not in err:
        failures.append(f"cp of a tree onto its copy: exit {run.returncode} {err!r}")

    # Holes stay holes: 4 KiB of data in a 64 MiB file.
    holes = os.path.join(work, "holes.bin")
    if os.path.exists(holes):
        os.remove(holes)
    run = subprocess.run([quvext, images["sparse"], "cp", "/holes.bin", holes], capture_output=True)
    want = bytearray(64 << 20)
    want[32 << 20:(32 << 20) + 4096] = corpus.pattern(4096, 3)
    with open(holes, "rb") as f:
        same = f.read() == want
    allocated = os.stat(holes).st_blocks * 512
    if run.returncode != 0 or not same or allocated > (1 << 20):
        failures.append(f"cp keeps holes: exit {run.returncode}, same {same}, {allocated} bytes")
    return failures


def main():
    quvext, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    images = build_images(work)
    failed = 0
    for case in CASES:
        problems, out, err = run_case(quvext, images, case)
        if problems:
            failed += 1
            print(f"FAIL {case[0]}: {', '.join(problems)}")
            print("     stdout: " + out[:1500].replace("\n", "\n             "))
            print("     stderr: " + err[:800].replace("\n", "\n             "))
        else:
            print(f"ok   {case[0]}")
    for failure in cp_checks(quvext, images, work):
        failed += 1
        print(f"FAIL {failure}")
    total = len(CASES) + 7
    print(f"{total - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
