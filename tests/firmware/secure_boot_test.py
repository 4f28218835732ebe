#!/usr/bin/env python3
"""The signed driver under Secure Boot: OVMF with keys of the test's own.

Usage: secure_boot_test.py EFI_DIR WORK

Makes a throwaway platform key, key-exchange key and signature-database key
(openssl), signs quvext.efi with the database key (sbsign), and enrols the
three certificates (as efitools' signature lists) in a fresh variable store of
OVMF's Secure Boot build. Booted with it, the firmware enforces Secure Boot.
Its shell refuses to run then, so the firmware boots our loadcheck.efi,
signed with the database key, which loads driver copies with LoadImage as the
shell's load would: the signed driver must load and serve an ext4 volume,
while an unsigned copy, a copy signed by a key not enrolled and a signed copy
with one byte changed are refused.
"""

import os
import re
import shutil
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "corpus"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "firmware"))
sys.path.insert(0, HERE)
import corpus  # noqa: E402
from firmware_test import Checks  # noqa: E402
from qemu import MACHINES, QemuError, Shell, make_fat_image  # noqa: E402
from secure_vars import enrol  # noqa: E402

OWNER_GUID = "5b0f4a1c-9d2e-4c53-8e0a-71c3a1f0e214"
# What LoadImage answers for an image that fails verification: EFI_ACCESS_DENIED
# or EFI_SECURITY_VIOLATION.
REFUSED = (0x800000000000000F, 0x800000000000001A)


def run(command, cwd):
    result = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed:\n{result.stdout}{result.stderr}")
    return result.stdout


def make_key(name, cwd):
    run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256",
         "-days", "2", "-subj", f"/CN=quvext test {name}/", "-keyout", f"{name}.key",
         "-out", f"{name}.crt"], cwd)


def make_keys(keys):
    """PK, KEK and db keys with their certificates as signature lists (PK.esl...),
    plus a key of the same kind that is never enrolled."""
    os.makedirs(keys, exist_ok=True)
    for name in ("PK", "KEK", "db", "stranger"):
        make_key(name, keys)
    for name in ("PK", "KEK", "db"):
        run(["cert-to-efi-sig-list", "-g", OWNER_GUID, f"{name}.crt", f"{name}.esl"], keys)


def sign(image, key, output, keys):
    run(["sbsign", "--key", f"{key}.key", "--cert", f"{key}.crt", "--output", output, image], keys)


def flip_code_byte(source, output):
    """A copy with one byte of the first section's contents changed."""
    with open(source, "rb") as f:
        data = bytearray(f.read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    section = pe + 24 + optional_size
    raw_pointer = struct.unpack_from("<I", data, section + 20)[0]
    data[raw_pointer + 64] ^= 0x01
    with open(output, "wb") as f:
        f.write(data)


def main():
    efi_dir, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    checks = Checks()

    keys = os.path.join(work, "keys")
    make_keys(keys)
    driver = os.path.join(efi_dir, "quvext.efi")
    signed = os.path.join(keys, "signed.efi")
    sign(driver, "db", signed, keys)
    stranger = os.path.join(keys, "stranger.efi")
    sign(driver, "stranger", stranger, keys)
    tampered = os.path.join(keys, "tampered.efi")
    flip_code_byte(signed, tampered)
    verify = subprocess.run(["sbverify", "--cert", os.path.join(keys, "db.crt"), signed],
                            capture_output=True, text=True)
    checks.check(verify.returncode == 0, "sbverify accepts the signed driver with the db key",
                 verify.stdout + verify.stderr)
    verify = subprocess.run(["sbverify", "--cert", os.path.join(keys, "db.crt"), tampered],
                            capture_output=True, text=True)
    checks.check(verify.returncode != 0, "sbverify refuses the changed copy",
                 verify.stdout + verify.stderr)

    root = os.path.join(work, "ext-root")
    os.makedirs(root)
    corpus.write(f"{root}/hello.txt", b"Hello from ext4 under Secure Boot.\n")
    ext_image = os.path.join(work, "ext4.img")
    corpus.mke2fs(ext_image, root, ["-t", "ext4", "-L", "QUVSB"], "8M")
    check_app = os.path.join(keys, "loadcheck-signed.efi")
    sign(os.path.join(efi_dir, "loadcheck.efi"), "db", check_app, keys)
    boot_image = os.path.join(work, "boot.img")
    make_fat_image(boot_image, 16, {"signed.efi": signed, "unsigned.efi": driver,
                                    "stranger.efi": stranger, "tampered.efi": tampered})
    subprocess.run(["mmd", "-i", boot_image, "::EFI", "::EFI/BOOT"], check=True)
    subprocess.run(["mcopy", "-i", boot_image, check_app, "::EFI/BOOT/BOOTX64.EFI"], check=True)
    vars_file = os.path.join(work, "secure-vars.fd")
    enrol(MACHINES["x64-secure"]["vars"], vars_file, *(os.path.join(keys, f"{name}.esl")
                                                       for name in ("PK", "KEK", "db")))

    # The firmware boots the signed loadcheck.efi from the FAT volume; it
    # loads the four copies and reads hello.txt from every volume.
    machine = Shell(work, boot_image, [ext_image], log_name="secure-serial.log",
                    arch="x64-secure", vars_file=vars_file)
    try:
        out = machine.expect(r"LOADCHECK\n(.*\n)*END\n", 300)
        results = dict(re.findall(r"^(LOAD \S+|START \S+) ([0-9a-f]{16})$", out, re.M))
        for name, what in (("unsigned", "an unsigned copy"),
                           ("stranger", "a copy signed by a key not enrolled"),
                           ("tampered", "a signed copy with one byte changed")):
            status = int(results.get(f"LOAD {name}.efi", "0"), 16)
            checks.check(status in REFUSED, f"the firmware refuses {what}", out)
            checks.check(f"START {name}.efi" not in results, f"{what} never starts", out)
        checks.check(results.get("LOAD signed.efi") == "0" * 16,
                     "the driver signed with the enrolled db key loads", out)
        checks.check(results.get("START signed.efi") == "0" * 16,
                     "the signed driver starts", out)
        checks.check("READ Hello from ext4 under Secure Boot." in out,
                     "the signed driver serves the ext4 volume", out)
    except QemuError as error:
        checks.check(False, "Secure Boot session", str(error))
    finally:
        machine.process.kill()
        machine.close()

    print(f"{checks.passed} passed, {checks.failed} failed")
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
