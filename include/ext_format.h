// ext2/ext3/ext4 on-disk layout: field offsets and the little-endian readers
// through which every on-disk field is read.
#ifndef QUVEXT_EXT_FORMAT_H
#define QUVEXT_EXT_FORMAT_H

#include "uefi_base.h"

// Superblock: begins at byte 1024 of the partition; offsets within it.
#define EXT_SUPERBLOCK_OFFSET 1024
#define EXT_SUPERBLOCK_COPY_SIZE 512
#define EXT_S_INODES_COUNT 0x00
#define EXT_S_BLOCKS_COUNT 0x04
#define EXT_S_FREE_BLOCKS_COUNT 0x0C
#define EXT_S_FREE_INODES_COUNT 0x10
#define EXT_S_FIRST_DATA_BLOCK 0x14
#define EXT_S_LOG_BLOCK_SIZE 0x18
#define EXT_S_INODES_PER_GROUP 0x28
#define EXT_S_MAGIC 0x38
#define EXT_S_REV_LEVEL 0x4C
#define EXT_S_INODE_SIZE 0x58
#define EXT_S_FEATURE_COMPAT 0x5C
#define EXT_S_FEATURE_INCOMPAT 0x60
#define EXT_S_FEATURE_RO_COMPAT 0x64
#define EXT_S_VOLUME_NAME 0x78
#define EXT_S_VOLUME_NAME_SIZE 16
#define EXT_S_DESC_SIZE 0xFE
#define EXT_S_FIRST_META_BG 0x104
#define EXT_S_BLOCKS_COUNT_HI 0x150
#define EXT_S_FREE_BLOCKS_COUNT_HI 0x158
#define EXT_MAX_BLOCK_COUNT (1ULL << 48)

#define EXT_SUPER_MAGIC 0xEF53
#define EXT_FEATURE_INCOMPAT_FILETYPE 0x0002
#define EXT_FEATURE_INCOMPAT_META_BG 0x0010
#define EXT_FEATURE_INCOMPAT_EXTENTS 0x0040
#define EXT_FEATURE_INCOMPAT_64BIT 0x0080

// Block group descriptor.
#define EXT_BG_INODE_TABLE_LO 0x08
#define EXT_BG_INODE_TABLE_HI 0x28
#define EXT_GROUP_DESC_SIZE 32

// Inode image: the first 159 bytes of an on-disk inode.
#define EXT_INODE_IMAGE_SIZE 159
#define EXT_I_MODE 0
#define EXT_I_SIZE_LO 4
#define EXT_I_ATIME 8
#define EXT_I_MTIME 16
#define EXT_I_FLAGS 32
#define EXT_I_BLOCK 40
#define EXT_I_BLOCK_SIZE 60
#define EXT_I_SIZE_HIGH 108
#define EXT_I_MTIME_EXTRA 136
#define EXT_I_ATIME_EXTRA 140
#define EXT_I_CRTIME 144
#define EXT_I_CRTIME_EXTRA 148

#define EXT_S_IFMT 0xF000
#define EXT_S_IFREG 0x8000
#define EXT_S_IFDIR 0x4000
#define EXT_WRITE_PERMISSION_BITS 0x92
#define EXT_ROOT_INODE 2

// Block map: i_block[0..11] direct, [12] single, [13] double, [14] triple indirect.
#define EXT_DIRECT_BLOCKS 12
#define EXT_IND_BLOCK 12
#define EXT_DIND_BLOCK 13
#define EXT_TIND_BLOCK 14

// Extent tree: 12-byte header, extents and index entries.
#define EXT_EXTENT_MAGIC 0xF30A
#define EXT_EXTENT_ENTRY_SIZE 12
#define EXT_EH_MAGIC 0
#define EXT_EH_ENTRIES 2
#define EXT_EH_MAX 4
#define EXT_EH_DEPTH 6
#define EXT_EE_BLOCK 0
#define EXT_EE_LEN 4
#define EXT_EE_START_HI 6
#define EXT_EE_START_LO 8
#define EXT_EI_BLOCK 0
#define EXT_EI_LEAF_LO 4
#define EXT_EI_LEAF_HI 8
#define EXT_INODE_EXTENT_MAX 4
#define EXT_EXTENT_MAX_DEPTH 5
#define EXT_INIT_MAX_LEN 32768

// Directory entry.
#define EXT_DIRENT_INODE 0
#define EXT_DIRENT_REC_LEN 4
#define EXT_DIRENT_NAME_LEN 6
#define EXT_DIRENT_FILE_TYPE 7
#define EXT_DIRENT_NAME 8
#define EXT_DIRENT_HEAD_SIZE 12
#define EXT_FT_REG_FILE 1
#define EXT_FT_DIR 2
#define EXT_NAME_MAX 255

static inline UINT16 ExtReadLe16(const UINT8 *Bytes) {
  return (UINT16)(Bytes[0] | (Bytes[1] << 8));
}

static inline UINT32 ExtReadLe32(const UINT8 *Bytes) {
  return (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) |
         ((UINT32)Bytes[3] << 24);
}

static inline UINT64 ExtReadLe64(const UINT8 *Bytes) {
  return (UINT64)ExtReadLe32(Bytes) | ((UINT64)ExtReadLe32(Bytes + 4) << 32);
}

static inline VOID ExtWriteLe16(UINT8 *Bytes, UINT16 Value) {
  Bytes[0] = (UINT8)Value;
  Bytes[1] = (UINT8)(Value >> 8);
}

static inline VOID ExtWriteLe32(UINT8 *Bytes, UINT32 Value) {
  Bytes[0] = (UINT8)Value;
  Bytes[1] = (UINT8)(Value >> 8);
  Bytes[2] = (UINT8)(Value >> 16);
  Bytes[3] = (UINT8)(Value >> 24);
}

#endif
