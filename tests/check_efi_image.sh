#!/usr/bin/env bash
# Checks that the built driver is a PE32+ EFI boot-service driver that imports
# nothing and carries base relocations, built from the driver sources only.
set -euo pipefail
image="$1"
headers=$(objdump -p "$image")
fail() { echo "check_efi_image: $*" >&2; exit 1; }
grep -q 'Magic[[:space:]]*020b' <<<"$headers" || fail "not PE32+"
grep -q 'Subsystem[[:space:]]*0000000b' <<<"$headers" || fail "subsystem is not EFI boot service driver (11)"
grep -q 'Entry 1 0000000000000000 00000000 Import Directory' <<<"$headers" || fail "image has imports"
grep -q 'Base Relocation Directory \[.reloc\]' <<<"$headers" || fail "no base relocations"
if grep -q 'DLL Name' <<<"$headers"; then fail "image names a DLL"; fi
# Host code (simulated firmware, C++ runtime) must not be linked in.
if objdump -t "$image" 2>/dev/null | grep -Eq 'host::|ResetFirmware|__cxa_|_Znwm'; then
  fail "host code in the image"
fi
echo "1 passed, 0 failed: $(basename "$image") is a PE32+ EFI boot-service driver without imports"
