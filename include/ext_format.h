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
#define EXT_S_BLOCKS_PER_GROUP 0x20
#define EXT_S_INODES_PER_GROUP 0x28
#define EXT_S_MAGIC 0x38
#define EXT_S_REV_LEVEL 0x4C
#define EXT_S_INODE_SIZE 0x58
#define EXT_S_FEATURE_COMPAT 0x5C
#define EXT_S_FEATURE_INCOMPAT 0x60
#define EXT_S_FEATURE_RO_COMPAT 0x64
#define EXT_S_UUID 0x68
#define EXT_S_UUID_SIZE 16
#define EXT_S_VOLUME_NAME 0x78
#define EXT_S_VOLUME_NAME_SIZE 16
#define EXT_S_JOURNAL_UUID 0xD0
#define EXT_S_JOURNAL_INUM 0xE0
#define EXT_S_JOURNAL_DEV 0xE4
#define EXT_S_DESC_SIZE 0xFE
#define EXT_S_FIRST_META_BG 0x104
#define EXT_S_BLOCKS_COUNT_HI 0x150
#define EXT_S_FREE_BLOCKS_COUNT_HI 0x158
// Beyond the copy kept in memory: read from the disk when needed.
#define EXT_S_BACKUP_BGS 0x24C
#define EXT_S_CHECKSUM_TYPE 0x175
#define EXT_S_CHECKSUM_SEED 0x270
#define EXT_S_CHECKSUM 0x3FC
#define EXT_SUPERBLOCK_SIZE 1024
#define EXT_CHECKSUM_TYPE_CRC32C 1
#define EXT_MAX_BLOCK_COUNT (1ULL << 48)

#define EXT_SUPER_MAGIC 0xEF53
#define EXT_FEATURE_COMPAT_HAS_JOURNAL 0x0004
#define EXT_FEATURE_COMPAT_SPARSE_SUPER2 0x0200
#define EXT_FEATURE_RO_COMPAT_SPARSE_SUPER 0x0001
#define EXT_FEATURE_RO_COMPAT_GDT_CSUM 0x0010
#define EXT_FEATURE_RO_COMPAT_METADATA_CSUM 0x0400
#define EXT_FEATURE_INCOMPAT_COMPRESSION 0x0001
#define EXT_FEATURE_INCOMPAT_FILETYPE 0x0002
#define EXT_FEATURE_INCOMPAT_RECOVER 0x0004
#define EXT_FEATURE_INCOMPAT_JOURNAL_DEV 0x0008
#define EXT_FEATURE_INCOMPAT_META_BG 0x0010
#define EXT_FEATURE_INCOMPAT_EXTENTS 0x0040
#define EXT_FEATURE_INCOMPAT_64BIT 0x0080
#define EXT_FEATURE_INCOMPAT_MMP 0x0100
#define EXT_FEATURE_INCOMPAT_FLEX_BG 0x0200
#define EXT_FEATURE_INCOMPAT_EA_INODE 0x0400
#define EXT_FEATURE_INCOMPAT_DIRDATA 0x1000
#define EXT_FEATURE_INCOMPAT_CSUM_SEED 0x2000
#define EXT_FEATURE_INCOMPAT_LARGEDIR 0x4000
#define EXT_FEATURE_INCOMPAT_INLINE_DATA 0x8000
#define EXT_FEATURE_INCOMPAT_ENCRYPT 0x10000
#define EXT_FEATURE_INCOMPAT_CASEFOLD 0x20000
// The incompatible features this driver reads correctly or may ignore when
// only reading; any other bit makes the probe refuse the volume.
#define EXT_FEATURE_INCOMPAT_READABLE                                                            \
  (EXT_FEATURE_INCOMPAT_FILETYPE | EXT_FEATURE_INCOMPAT_RECOVER | EXT_FEATURE_INCOMPAT_META_BG | \
   EXT_FEATURE_INCOMPAT_EXTENTS | EXT_FEATURE_INCOMPAT_64BIT | EXT_FEATURE_INCOMPAT_MMP |         \
   EXT_FEATURE_INCOMPAT_FLEX_BG | EXT_FEATURE_INCOMPAT_EA_INODE | EXT_FEATURE_INCOMPAT_CSUM_SEED | \
   EXT_FEATURE_INCOMPAT_LARGEDIR | EXT_FEATURE_INCOMPAT_INLINE_DATA |                            \
   EXT_FEATURE_INCOMPAT_ENCRYPT | EXT_FEATURE_INCOMPAT_CASEFOLD)

// Block group descriptor.
#define EXT_BG_INODE_TABLE_LO 0x08
#define EXT_BG_CHECKSUM 0x1E
#define EXT_BG_INODE_TABLE_HI 0x28
#define EXT_GROUP_DESC_SIZE 32

// Inode image: the first 159 bytes of an on-disk inode.
#define EXT_INODE_IMAGE_SIZE 159
#define EXT_I_MODE 0
#define EXT_I_SIZE_LO 4
#define EXT_I_ATIME 8
#define EXT_I_MTIME 16
#define EXT_I_LINKS_COUNT 26
#define EXT_I_FLAGS 32
#define EXT_I_BLOCK 40
#define EXT_I_BLOCK_SIZE 60
#define EXT_I_GENERATION 100
#define EXT_I_SIZE_HIGH 108
#define EXT_I_CHECKSUM_LO 0x7C
#define EXT_I_CHECKSUM_HI 0x82
#define EXT_I_MTIME_EXTRA 136
#define EXT_I_ATIME_EXTRA 140
#define EXT_I_CRTIME 144
#define EXT_I_CRTIME_EXTRA 148
#define EXT_I_EXTRA_ISIZE 128
#define EXT_GOOD_OLD_INODE_SIZE 128

#define EXT_INODE_FLAG_ENCRYPT 0x800
#define EXT_INODE_FLAG_INDEX 0x1000
#define EXT_INODE_FLAG_EXTENTS 0x80000
#define EXT_INODE_FLAG_INLINE_DATA 0x10000000

// In-inode extended attributes: a magic, then entries, a zero u32 ending them.
#define EXT_XATTR_MAGIC 0xEA020000
#define EXT_XATTR_ENTRY_SIZE 16
#define EXT_E_NAME_LEN 0
#define EXT_E_NAME_INDEX 1
#define EXT_E_VALUE_OFFS 2
#define EXT_E_VALUE_INUM 4
#define EXT_E_VALUE_SIZE 8
#define EXT_E_NAME 16
#define EXT_XATTR_INDEX_SYSTEM 7
// Inline data: the first bytes in i_block; an inline directory starts with
// its parent's inode number there.
#define EXT_INLINE_PARENT_SIZE 4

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
// The checksum tail at the end of a directory leaf block: an entry of inode
// 0, rec_len 12, name_len 0 and file type 0xDE, the checksum at +8.
#define EXT_DIRENT_TAIL_SIZE 12
#define EXT_DIRENT_TAIL_FT 0xDE
#define EXT_DIRENT_TAIL_CHECKSUM 8
// Hashed-directory blocks: where limit and count stand in the root and in a
// node, the size of an index entry, and the tail after the limit's entries.
#define EXT_DX_ROOT_COUNT_OFFSET 0x20
#define EXT_DX_NODE_COUNT_OFFSET 0x08
#define EXT_DX_ENTRY_SIZE 8
#define EXT_DX_TAIL_SIZE 8

// Journal (JBD2): every journal field is big-endian. Common block header.
#define JBD2_MAGIC_NUMBER 0xC03B3998U
#define JBD2_H_MAGIC 0x00
#define JBD2_H_BLOCKTYPE 0x04
#define JBD2_H_SEQUENCE 0x08
#define JBD2_HEADER_SIZE 12
#define JBD2_DESCRIPTOR_BLOCK 1
#define JBD2_COMMIT_BLOCK 2
#define JBD2_SUPERBLOCK_V1 3
#define JBD2_SUPERBLOCK_V2 4
#define JBD2_REVOKE_BLOCK 5
// Journal superblock (block 0 of the journal); fields from s_feature_compat
// on exist in a v2 superblock only.
#define JBD2_S_BLOCKSIZE 0x0C
#define JBD2_S_MAXLEN 0x10
#define JBD2_S_FIRST 0x14
#define JBD2_S_SEQUENCE 0x18
#define JBD2_S_START 0x1C
#define JBD2_S_FEATURE_COMPAT 0x24
#define JBD2_S_FEATURE_INCOMPAT 0x28
#define JBD2_S_UUID 0x30
#define JBD2_S_CHECKSUM_TYPE 0x50
#define JBD2_S_NUM_FC_BLKS 0x54
#define JBD2_S_CHECKSUM 0xFC
#define JBD2_SUPERBLOCK_SIZE 1024
#define JBD2_UUID_SIZE 16
#define JBD2_CRC32C_CHKSUM 4
#define JBD2_FEATURE_INCOMPAT_REVOKE 0x01
#define JBD2_FEATURE_INCOMPAT_64BIT 0x02
#define JBD2_FEATURE_INCOMPAT_ASYNC_COMMIT 0x04
#define JBD2_FEATURE_INCOMPAT_CSUM_V2 0x08
#define JBD2_FEATURE_INCOMPAT_CSUM_V3 0x10
#define JBD2_FEATURE_INCOMPAT_FAST_COMMIT 0x20
#define JBD2_KNOWN_INCOMPAT_FEATURES 0x3F
#define JBD2_DEFAULT_FC_BLOCKS 256
// Descriptor block tags (from offset 12): the v3 layout, and the one used
// otherwise (t_checksum holds 16 bits with CSUM_V2, else 0).
#define JBD2_TAG3_BLOCKNR 0
#define JBD2_TAG3_FLAGS 4
#define JBD2_TAG3_BLOCKNR_HIGH 8
#define JBD2_TAG3_CHECKSUM 12
#define JBD2_TAG3_SIZE 16
#define JBD2_TAG_BLOCKNR 0
#define JBD2_TAG_CHECKSUM 4
#define JBD2_TAG_FLAGS 6
#define JBD2_TAG_BLOCKNR_HIGH 8
#define JBD2_TAG_SIZE_32 8
#define JBD2_TAG_SIZE_64 12
#define JBD2_TAG_CSUM_V2_EXTRA 2
#define JBD2_FLAG_ESCAPE 0x1
#define JBD2_FLAG_SAME_UUID 0x2
#define JBD2_FLAG_LAST_TAG 0x8
// Fast-commit area: the last s_num_fc_blks blocks of the journal file but the
// first; each block holds tags, a little-endian u16 tag and u16 value length
// followed by the value. Tags never cross a block.
#define EXT_FC_TAG_ADD_RANGE 1
#define EXT_FC_TAG_DEL_RANGE 2
#define EXT_FC_TAG_CREAT 3
#define EXT_FC_TAG_LINK 4
#define EXT_FC_TAG_UNLINK 5
#define EXT_FC_TAG_INODE 6
#define EXT_FC_TAG_PAD 7
#define EXT_FC_TAG_TAIL 8
#define EXT_FC_TAG_HEAD 9
#define EXT_FC_TL_SIZE 4
// Values: head (features, tid); tail (tid, crc32c of the tags since the
// last tail, up to the tid); add range (inode, an on-disk extent); delete
// range (inode, first logical block, blocks); dentry (parent, inode, name);
// inode (inode, the start of its on-disk record).
#define EXT_FC_HEAD_SIZE 8
#define EXT_FC_TAIL_TID 0
#define EXT_FC_TAIL_CRC 4
#define EXT_FC_TAIL_SIZE 8
#define EXT_FC_ADD_RANGE_SIZE 16
#define EXT_FC_DEL_RANGE_SIZE 12
#define EXT_FC_DENTRY_NAME 8
#define EXT_FC_INODE_RECORD 4

// Tail of descriptor and revoke blocks with CSUM_V2/V3: the block's checksum.
#define JBD2_TAIL_SIZE 4
// Revoke block: r_count is the bytes used, head included; records follow.
#define JBD2_R_COUNT 12
#define JBD2_REVOKE_HEADER_SIZE 16
// Commit block: the old-style checksum's type and size, h_chksum[0], and the
// commit time (big-endian seconds).
#define JBD2_H_CHKSUM_TYPE 12
#define JBD2_H_CHKSUM_SIZE 13
#define JBD2_H_CHKSUM 16
#define JBD2_H_COMMIT_SEC 0x30
#define JBD2_CRC32_CHKSUM 1
#define JBD2_CRC32_CHKSUM_SIZE 4
#define JBD2_FEATURE_COMPAT_CHECKSUM 0x01
// The fewest blocks a journal's log area may have.
#define JBD2_MIN_JOURNAL_BLOCKS 1024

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

static inline UINT16 ExtReadBe16(const UINT8 *Bytes) {
  return (UINT16)((Bytes[0] << 8) | Bytes[1]);
}

static inline UINT32 ExtReadBe32(const UINT8 *Bytes) {
  return ((UINT32)Bytes[0] << 24) | ((UINT32)Bytes[1] << 16) | ((UINT32)Bytes[2] << 8) |
         (UINT32)Bytes[3];
}

#endif
