#!/usr/bin/env bash
# scripts/make-release.sh [OUTDIR]
# For maintainers: builds the release of the sources at hand and writes its
# files to OUTDIR (default release/quvext-VERSION, VERSION from the project
# line of CMakeLists.txt): the three driver images named with the version and
# architecture, the host tool, SHA256SUMS, and SIGNING.txt with the signing
# recipe from README.md. The images are reproducible: the same commit built
# with the same compiler anywhere gives the same sums.
# The build folder is build-release (QUVEXT_BUILD_DIR names another); it is
# configured when it holds no build yet. OUTDIR must be new or empty.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

if [ "$#" -gt 1 ] || { [ "$#" -eq 1 ] && [ "${1:0:1}" = "-" ]; }; then
  echo "usage: scripts/make-release.sh [OUTDIR]" >&2
  exit 2
fi
version=$(sed -n 's/^project(quvext VERSION \([^ )]*\).*/\1/p' "$root/CMakeLists.txt")
if [ -z "$version" ]; then
  echo "make-release.sh: no version in the project line of CMakeLists.txt" >&2
  exit 1
fi
out="${1:-$root/release/quvext-$version}"
build="${QUVEXT_BUILD_DIR:-$root/build-release}"
if [ -e "$out" ] && [ -n "$(ls -A "$out")" ]; then
  echo "make-release.sh: $out is not empty; remove it or name another folder" >&2
  exit 1
fi

commit=unknown
if git -C "$root" rev-parse --git-dir > /dev/null 2>&1; then
  commit=$(git -C "$root" rev-parse HEAD)
  if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
    echo "make-release.sh: warning: uncommitted changes; these files match no commit" >&2
    commit="$commit with uncommitted changes"
  fi
fi

"$root/scripts/install-deps.sh"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUVEXT_SANITIZE=OFF > /dev/null
fi
cmake --build "$build" -j2 --target quvext quvext_efi quvext_efi_aa64 quvext_efi_ia32
# The checks a signer relies on, before anything is written.
python3 "$root/tests/check_efi_image.py" "$build/efi/quvext.efi" x64 \
  "$build/efi/quvext-aa64.efi" aa64 "$build/efi/quvext-ia32.efi" ia32 > "$build/release-check.log" \
  || { cat "$build/release-check.log" >&2; exit 1; }

compiler=$(sed -n 's/^EFI_CLANG:FILEPATH=//p' "$build/CMakeCache.txt")
linker=$(sed -n 's/^EFI_LINK:FILEPATH=//p' "$build/CMakeCache.txt")

mkdir -p "$out"
cp "$build/efi/quvext.efi" "$out/quvext-$version-x64.efi"
cp "$build/efi/quvext-aa64.efi" "$out/quvext-$version-aa64.efi"
cp "$build/efi/quvext-ia32.efi" "$out/quvext-$version-ia32.efi"
tool="quvext-$version-linux-$(uname -m)"
strip -o "$out/$tool" "$build/quvext"

# The README's section on Secure Boot, pointed at the file of this release.
{
  echo "quvext $version, built from commit $commit"
  echo
  echo "Check the files:  sha256sum -c SHA256SUMS"
  echo "The driver images are reproducible: the same commit built with"
  echo "  cmake -S . -B build -G Ninja"
  echo "  cmake --build build --target quvext_efi quvext_efi_aa64 quvext_efi_ia32"
  echo "gives quvext.efi, quvext-aa64.efi and quvext-ia32.efi in build/efi/ with"
  echo "the sums of the x64, aa64 and ia32 images in SHA256SUMS, with the same"
  echo "compiler and linker: $("$compiler" --version | head -n 1), $("$linker" --version)."
  echo
  awk '/^### Under Secure Boot/ { on = 1 } on && /^##/ && !/^### Under Secure Boot/ { exit } on' \
    "$root/README.md" | sed "s#build/efi/quvext\.efi#quvext-$version-x64.efi#g"
} > "$out/SIGNING.txt"

(cd "$out" && sha256sum "quvext-$version-x64.efi" "quvext-$version-aa64.efi" \
  "quvext-$version-ia32.efi" "$tool" SIGNING.txt > SHA256SUMS)
echo "quvext $version release files in $out:"
(cd "$out" && ls -l)
