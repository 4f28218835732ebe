#!/usr/bin/env bash
# Makes the fuzzer's seed volumes in OUT_DIR: small ext2/3/4 images made by
# mke2fs -d from generated trees, one for each on-disk layout the driver
# reads (block maps down to triple indirect, extent trees of depth 2, hashed
# directories, inline data, meta_bg, 1/2/4 KiB blocks). mke2fs's smallest
# journal (1 MiB) would slow every run down tenfold: volumes that need
# recovery get hand-made journals of a few dozen blocks instead.
set -euo pipefail
out=${1:?usage: make_seeds.sh OUT_DIR}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export E2FSPROGS_FAKE_TIME=1700000000 MKE2FS_DETERMINISTIC=1

# A small tree: nested folders, empty and odd-sized files, a symlink.
small_tree() {
  local root=$1
  mkdir -p "$root/dir/sub/deep" "$root/empty-dir"
  printf 'hello\n' >"$root/hello.txt"
  : >"$root/empty"
  head -c 5000 /dev/zero | tr '\0' 'a' >"$root/dir/five-thousand"
  seq 1 3000 >"$root/dir/sub/numbers"
  printf 'x' >"$root/dir/sub/deep/one"
  ln -s hello.txt "$root/link"
}

# seed NAME MKE2FS-ARGS... : an image of the tree in $work/NAME.
seed() {
  local name=$1 size=$2
  shift 2
  rm -f "$out/$name.img"
  mke2fs -q -F -E root_owner=0:0 -U clear -d "$work/$name" "$@" "$out/$name.img" "$size" >/dev/null
}

tree() {
  mkdir -p "$work/$1"
  small_tree "$work/$1"
}

# Plain layouts in each block size.
tree ext2-1k && seed ext2-1k 128k -t ext2 -b 1024 -N 32
tree ext4-1k && seed ext4-1k 128k -t ext4 -b 1024 -N 32 -O ^has_journal
tree ext4-2k && seed ext4-2k 128k -t ext4 -b 2048 -N 32 -O ^has_journal
tree ext4-4k && seed ext4-4k 256k -t ext4 -b 4096 -N 32 -O ^has_journal,^resize_inode

# Block maps to triple indirect: a sparse file whose last block lies beyond
# the double-indirect range of 1 KiB blocks.
mkdir -p "$work/ext2-triple"
small_tree "$work/ext2-triple"
truncate -s $(((12 + 256 + 65536 + 3) * 1024)) "$work/ext2-triple/sparse"
printf 'tail' | dd of="$work/ext2-triple/sparse" bs=1024 seek=$((12 + 256 + 65536 + 2)) conv=notrunc status=none
printf 'head' | dd of="$work/ext2-triple/sparse" conv=notrunc status=none
seed ext2-triple 128k -t ext2 -b 1024 -N 32

# Extent tree of depth 2: more extents than four leaves hold.
mkdir -p "$work/ext4-deep"
truncate -s $((340 * 2048)) "$work/ext4-deep/fragmented"
for i in $(seq 0 339); do
  printf '%04d' "$i" | dd of="$work/ext4-deep/fragmented" bs=2048 seek="$i" conv=notrunc status=none
done
printf 'small\n' >"$work/ext4-deep/small"
seed ext4-deep 448k -t ext4 -b 1024 -N 32 -O ^has_journal

# Hashed directory: enough names for an index block, indexed by e2fsck -D.
mkdir -p "$work/ext4-htree/many"
for i in $(seq 1 120); do : >"$work/ext4-htree/many/entry-with-a-long-name-$i"; done
seed ext4-htree 192k -t ext4 -b 1024 -N 160 -O ^has_journal
e2fsck -fyD "$out/ext4-htree.img" >/dev/null 2>&1 || true

# Inline data: small files and folders inside their inodes.
mkdir -p "$work/ext4-inline/d"
printf 'inline bytes\n' >"$work/ext4-inline/short"
printf 'in a folder' >"$work/ext4-inline/d/f"
head -c 3000 /dev/zero | tr '\0' 'b' >"$work/ext4-inline/longer"
seed ext4-inline 128k -t ext4 -b 1024 -N 32 -I 256 -O ^has_journal,inline_data

# meta_bg: group descriptors spread over the groups.
tree ext4-metabg && seed ext4-metabg 256k -t ext4 -b 1024 -N 64 -g 256 -O ^has_journal,^resize_inode,^64bit,meta_bg

# 32-bit descriptors and 128-byte inodes.
tree ext4-32bit && seed ext4-32bit 128k -t ext4 -b 1024 -N 32 -I 128 -O ^has_journal,^64bit,^flex_bg

# Volumes that need recovery: a journal of a few dozen blocks whose log turns
# the volume into a later version of it (make_journal_seed.py: revokes,
# escaped blocks, an uncommitted tail), without checksums and with csum v2
# and v3, rings wrapped.
journal_seed() {
  local name=$1 blocks=$2 version=$3 wrap=$4
  shift 4
  tree "$name" && seed "$name" "$@"
  head -c 3000 /dev/zero | tr '\0' 'j' >"$work/$name-new"
  { printf '\300\073\071\230'; head -c 2000 /dev/zero | tr '\0' 'e'; } >"$work/$name-escaped"
  printf '%s\n' "mkdir /after" "write $work/$name-new /after/new.txt" \
    "write $work/$name-escaped /after/escaped.bin" "rm /dir/sub/numbers" >"$work/$name.cmd"
  python3 "$(dirname "$0")/make_journal_seed.py" "$out/$name.img" "$work/$name-later.img" "$blocks" \
    "$version" "$work/$name.cmd" $wrap >/dev/null
}
journal_seed ext4-journal-plain 48 0 "" 192k -t ext4 -b 1024 -N 32 -O ^has_journal,^metadata_csum
journal_seed ext4-journal-csum2 48 2 "" 192k -t ext4 -b 1024 -N 32 -O ^has_journal,^metadata_csum,^64bit
journal_seed ext4-journal-csum3-wrapped 48 3 --wrap 256k -t ext4 -b 1024 -N 32 -O ^has_journal
journal_seed ext4-journal-2k-csum3 32 3 --wrap 256k -t ext4 -b 2048 -N 32 -O ^has_journal
