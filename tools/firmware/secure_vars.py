#!/usr/bin/env python3
"""Enrols Secure Boot keys in a copy of OVMF's empty variable store.

Usage: secure_vars.py TEMPLATE OUTPUT PK.esl KEK.esl db.esl

The signature lists (made with efitools' cert-to-efi-sig-list) are written as
the authenticated variables PK, KEK and db straight into the store, the way
the firmware itself keeps them. Booted with it, OVMF's Secure Boot build finds
a platform key, leaves setup mode and enforces Secure Boot from the first boot:
only images signed by a db certificate load.
"""

import shutil
import struct
import sys
import uuid

# The firmware volume that holds the variables, and the store header inside it.
NV_STORAGE_FV = uuid.UUID("fff12b8d-7696-4c8b-a985-2747075b4f50")
AUTH_VARIABLE_STORE = uuid.UUID("aaf32c78-947b-439a-a180-2e144ec37792")
GLOBAL_VARIABLE = uuid.UUID("8be4df61-93ca-11d2-aa0d-00e098032b8c")
IMAGE_SECURITY_DATABASE = uuid.UUID("d719b2cb-3d3a-4596-a3bc-dad00e67656f")
VARIABLE_START_ID = 0x55AA
VAR_ADDED = 0x3F
# Non-volatile, boot-service and runtime access, time-based authenticated writes.
SECURE_BOOT_ATTRIBUTES = 0x01 | 0x02 | 0x04 | 0x20
STORE_HEADER_SIZE = 28
VARIABLE_HEADER_SIZE = 60
# 2026-01-01 00:00:00, the time stamp of the enrolled variables.
ENROL_TIME = struct.pack("<HBBBBBBIhBB", 2026, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0)


def store_bounds(data):
    """(first byte after the store header, end of the store) in a variables file."""
    if uuid.UUID(bytes_le=bytes(data[16:32])) != NV_STORAGE_FV or data[40:44] != b"_FVH":
        raise ValueError("not a UEFI variables firmware volume")
    fv_header_length = struct.unpack_from("<H", data, 48)[0]
    store = fv_header_length
    if uuid.UUID(bytes_le=bytes(data[store:store + 16])) != AUTH_VARIABLE_STORE:
        raise ValueError("not an authenticated variable store")
    size = struct.unpack_from("<I", data, store + 16)[0]
    return store + STORE_HEADER_SIZE, store + size


def free_offset(data, start, end):
    """Offset after the last variable; variables sit on 4-byte boundaries."""
    offset = start
    while offset + VARIABLE_HEADER_SIZE <= end:
        if struct.unpack_from("<H", data, offset)[0] != VARIABLE_START_ID:
            return offset
        name_size, data_size = struct.unpack_from("<II", data, offset + 36)
        offset = (offset + VARIABLE_HEADER_SIZE + name_size + data_size + 3) & ~3
    raise ValueError("variable store is full")


def variable(name, guid, value):
    """One added authenticated variable: header, UTF-16 name, data."""
    name_bytes = (name + "\0").encode("utf-16-le")
    header = struct.pack("<HBBIQ", VARIABLE_START_ID, VAR_ADDED, 0, SECURE_BOOT_ATTRIBUTES, 0)
    header += ENROL_TIME + struct.pack("<III", 0, len(name_bytes), len(value)) + guid.bytes_le
    record = header + name_bytes + value
    return record + b"\xff" * (-len(record) % 4)


def enrol(template, output, pk, kek, db):
    """Writes OUTPUT: TEMPLATE with PK, KEK and db set to the given signature lists."""
    shutil.copyfile(template, output)
    with open(output, "rb") as f:
        data = bytearray(f.read())
    start, end = store_bounds(data)
    offset = free_offset(data, start, end)
    for name, guid, path in (("db", IMAGE_SECURITY_DATABASE, db), ("KEK", GLOBAL_VARIABLE, kek),
                             ("PK", GLOBAL_VARIABLE, pk)):
        with open(path, "rb") as f:
            record = variable(name, guid, f.read())
        if offset + len(record) > end or data[offset:offset + len(record)].count(0xFF) != len(record):
            raise ValueError("no room for the keys in the variable store")
        data[offset:offset + len(record)] = record
        offset += len(record)
    with open(output, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    if len(sys.argv) != 6:
        sys.exit(__doc__.split("\n\n")[1])
    enrol(*sys.argv[1:])
