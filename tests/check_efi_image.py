#!/usr/bin/env python3
"""Checks the built driver images: each is a PE boot-service driver for its
machine that imports nothing, carries base relocations, and has what a signer
and a verifier expect (page-aligned sections, none both writable and
executable, right sizes and checksum, accepted by sbverify).

Usage: check_efi_image.py IMAGE ARCH [IMAGE ARCH ...] with ARCH x64, aa64 or ia32.
"""

import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "efi"))
from pe_checksum import pe_checksum  # noqa: E402

MACHINES = {"x64": (0x8664, 0x20B), "aa64": (0xAA64, 0x20B), "ia32": (0x14C, 0x10B)}
SCN_MEM_EXECUTE = 0x20000000
SCN_MEM_WRITE = 0x80000000
NX_COMPAT = 0x0100
PAGE = 4096


def align(value, to):
    return (value + to - 1) // to * to


def parse(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    machine, sections, _, _, _, optional_size, characteristics = struct.unpack_from(
        "<HHIIIHH", data, pe + 4)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    section_alignment, file_alignment = struct.unpack_from("<II", data, optional + 32)
    size_of_image, size_of_headers, checksum, subsystem, dll = struct.unpack_from(
        "<IIIHH", data, optional + 56)
    directories_at = optional + (112 if magic == 0x20B else 96)
    directories = [struct.unpack_from("<II", data, directories_at + 8 * i) for i in range(16)]
    table = optional + optional_size
    section_list = []
    for index in range(sections):
        name, virtual_size, address, raw_size, raw_pointer = struct.unpack_from(
            "<8sIIII", data, table + 40 * index)
        flags = struct.unpack_from("<I", data, table + 40 * index + 36)[0]
        section_list.append({"name": name.rstrip(b"\0").decode(), "virtual_size": virtual_size,
                             "address": address, "raw_size": raw_size, "raw_pointer": raw_pointer,
                             "flags": flags})
    return {"machine": machine, "magic": magic, "characteristics": characteristics,
            "section_alignment": section_alignment, "file_alignment": file_alignment,
            "size_of_image": size_of_image, "size_of_headers": size_of_headers,
            "checksum": checksum, "subsystem": subsystem, "dll": dll,
            "directories": directories, "sections": section_list,
            "headers_end": table + 40 * sections}


def check_image(path, arch, check):
    name = os.path.basename(path)
    with open(path, "rb") as f:
        data = f.read()
    if not check(data[:2] == b"MZ", f"{name}: has an MZ header"):
        return
    pe = parse(data)
    machine, magic = MACHINES[arch]
    check(pe["machine"] == machine, f"{name}: machine {machine:#x}", hex(pe["machine"]))
    check(pe["magic"] == magic, f"{name}: {'PE32+' if magic == 0x20B else 'PE32'}",
          hex(pe["magic"]))
    check(pe["subsystem"] == 11, f"{name}: EFI boot-service driver subsystem",
          str(pe["subsystem"]))
    check(pe["directories"][1] == (0, 0), f"{name}: imports nothing", str(pe["directories"][1]))
    check(pe["directories"][5][1] > 0, f"{name}: carries base relocations")
    sections = pe["sections"]
    check(pe["section_alignment"] == PAGE and all(s["address"] % PAGE == 0 for s in sections),
          f"{name}: sections are page-aligned",
          str([(s["name"], hex(s["address"])) for s in sections]))
    both = [s["name"] for s in sections
            if s["flags"] & SCN_MEM_WRITE and s["flags"] & SCN_MEM_EXECUTE]
    check(not both, f"{name}: no section both writable and executable", str(both))
    check(pe["dll"] & NX_COMPAT, f"{name}: marked NX-compatible", hex(pe["dll"]))
    first_raw = min((s["raw_pointer"] for s in sections if s["raw_size"]), default=len(data))
    check(pe["size_of_headers"] == align(pe["headers_end"], pe["file_alignment"])
          and pe["size_of_headers"] <= first_raw,
          f"{name}: size of headers", f"{pe['size_of_headers']:#x}")
    end = max(s["address"] + max(s["virtual_size"], s["raw_size"]) for s in sections)
    check(pe["size_of_image"] == align(end, pe["section_alignment"]), f"{name}: size of image",
          f"{pe['size_of_image']:#x} for sections ending at {end:#x}")
    raw_end = max(s["raw_pointer"] + s["raw_size"] for s in sections)
    check(raw_end <= len(data), f"{name}: sections lie inside the file")
    want = pe_checksum(data)
    check(pe["checksum"] == want, f"{name}: image checksum", f"{pe['checksum']:#x} != {want:#x}")
    run = subprocess.run(["sbverify", "--list", path], capture_output=True, text=True)
    check(run.returncode == 0, f"{name}: sbverify --list reads it", run.stdout + run.stderr)
    # Host code (simulated firmware, C++ runtime) must not be linked in.
    symbols = subprocess.run(["objdump", "-t", path], capture_output=True, text=True).stdout
    check(not any(word in symbols for word in ("host::", "ResetFirmware", "__cxa_", "_Znwm")),
          f"{name}: no host code in the image")


def main():
    passed = failed = 0

    def check(condition, what, detail=""):
        nonlocal passed, failed
        if condition:
            passed += 1
            print(f"ok   {what}")
        else:
            failed += 1
            print(f"FAIL {what}" + (f": {detail}" if detail else ""))
        return condition

    arguments = sys.argv[1:]
    for path, arch in zip(arguments[0::2], arguments[1::2]):
        check_image(path, arch, check)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed or not arguments else 0


if __name__ == "__main__":
    sys.exit(main())
