#!/usr/bin/env python3
"""Writes the PE image checksum into a linked EFI image (the linker leaves it 0).

Usage: pe_checksum.py IMAGE [--check]. With --check, only says whether the
stored checksum is right (exit status 1 when not).
"""

import struct
import sys


def checksum_offset(data):
    """File offset of the optional header's CheckSum field."""
    if data[:2] != b"MZ":
        raise ValueError("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    # Signature (4) + file header (20), then CheckSum at 64 in both PE32 and PE32+.
    return pe + 24 + 64


def pe_checksum(data):
    """The PE checksum: 16-bit one's-complement-style sum of the file with the
    CheckSum field taken as zero, folded to 16 bits, plus the file length."""
    offset = checksum_offset(data)
    body = bytearray(data)
    body[offset:offset + 4] = b"\0\0\0\0"
    if len(body) % 2:
        body += b"\0"
    total = 0
    for (word,) in struct.iter_unpack("<H", body):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def main():
    path = sys.argv[1]
    with open(path, "rb") as f:
        data = f.read()
    offset = checksum_offset(data)
    stored = struct.unpack_from("<I", data, offset)[0]
    want = pe_checksum(data)
    if len(sys.argv) > 2 and sys.argv[2] == "--check":
        print(f"{path}: checksum {stored:#010x}, computed {want:#010x}")
        return 0 if stored == want else 1
    if stored != want:
        with open(path, "r+b") as f:
            f.seek(offset)
            f.write(struct.pack("<I", want))
    return 0


if __name__ == "__main__":
    sys.exit(main())
