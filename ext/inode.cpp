// Locating inodes through the group descriptors and reading their images.
#include "ext_records.h"

#define EXT_INODE_FLAG_EXTENTS 0x80000

static UINT32 ExtSuperField32(const EXT_VOLUME *Volume, UINT32 Offset) {
  return ExtReadLe32(Volume->Superblock + Offset);
}

static BOOLEAN ExtHas64BitDescriptors(const EXT_VOLUME *Volume) {
  return (ExtSuperField32(Volume, EXT_S_FEATURE_INCOMPAT) & EXT_FEATURE_INCOMPAT_64BIT) != 0;
}

// The volume's block count: s_blocks_count, with its high half on 64-bit
// volumes. Block numbers are at most 48 bits wide, so a larger count is
// capped there and a block's byte offset never wraps.
UINT64 ExtVolumeBlockCount(const EXT_VOLUME *Volume) {
  UINT64 Count = ExtSuperField32(Volume, EXT_S_BLOCKS_COUNT);
  if (ExtHas64BitDescriptors(Volume)) {
    Count |= (UINT64)ExtSuperField32(Volume, EXT_S_BLOCKS_COUNT_HI) << 32;
  }
  return Count < EXT_MAX_BLOCK_COUNT ? Count : EXT_MAX_BLOCK_COUNT;
}

// TRUE when the inode's data is mapped by an extent tree, which its extents
// flag says. (A block map can start with bytes that look like an extent
// header, so the i_block bytes alone do not tell.)
BOOLEAN ExtInodeUsesExtents(const UINT8 *Inode) {
  return (ExtReadLe32(Inode + EXT_I_FLAGS) & EXT_INODE_FLAG_EXTENTS) != 0;
}

// Distance between group descriptors: 32 bytes, or s_desc_size on 64-bit
// volumes; 0 when the superblock names an impossible size.
static UINT32 ExtDescriptorSize(const EXT_VOLUME *Volume) {
  if (!ExtHas64BitDescriptors(Volume)) {
    return EXT_GROUP_DESC_SIZE;
  }
  UINT32 Size = ExtReadLe16(Volume->Superblock + EXT_S_DESC_SIZE);
  if (Size < 64 || Size > Volume->BlockSize || (Size & (Size - 1)) != 0) {
    return 0;
  }
  return Size;
}

// Distance between inodes of a table: 128 on revision-0 volumes, else
// s_inode_size; 0 when that is impossible.
static UINT32 ExtInodeSize(const EXT_VOLUME *Volume) {
  if (ExtSuperField32(Volume, EXT_S_REV_LEVEL) == 0) {
    return 128;
  }
  UINT32 Size = ExtReadLe16(Volume->Superblock + EXT_S_INODE_SIZE);
  if (Size < 128 || Size > Volume->BlockSize || (Size & (Size - 1)) != 0) {
    return 0;
  }
  return Size;
}

// Reads the 159-byte image of inode InodeNumber into Image. EFI_NOT_FOUND,
// without reading, for inode 0, numbers above s_inodes_count and groups whose
// descriptors sit in meta_bg blocks; EFI_NOT_FOUND also when a read fails or
// a descriptor names an inode table outside the volume (the image may then be
// partly written).
EFI_STATUS ExtReadInode(EXT_VOLUME *Volume, UINT32 InodeNumber, UINT8 *Image) {
  UINT32 InodesPerGroup = ExtSuperField32(Volume, EXT_S_INODES_PER_GROUP);
  UINT32 DescriptorSize = ExtDescriptorSize(Volume);
  UINT32 InodeSize = ExtInodeSize(Volume);
  if (InodeNumber == 0 || InodeNumber > ExtSuperField32(Volume, EXT_S_INODES_COUNT) ||
      InodesPerGroup == 0 || DescriptorSize == 0 || InodeSize == 0) {
    return EFI_NOT_FOUND;
  }

  UINT32 Index = InodeNumber - 1;
  UINT32 Group = Index / InodesPerGroup;
  UINT32 Slot = Index % InodesPerGroup;

  // With meta_bg, descriptors from meta-group s_first_meta_bg on live in
  // other blocks; this driver does not locate them.
  if ((ExtSuperField32(Volume, EXT_S_FEATURE_INCOMPAT) & EXT_FEATURE_INCOMPAT_META_BG) != 0) {
    UINT32 PerBlock = Volume->BlockSize / DescriptorSize;
    if (Group / PerBlock >= ExtSuperField32(Volume, EXT_S_FIRST_META_BG)) {
      return EFI_NOT_FOUND;
    }
  }

  UINT64 TableStart = Volume->BlockSize == 1024 ? 2048 : Volume->BlockSize;
  UINT8 Descriptor[EXT_BG_INODE_TABLE_HI + 4];
  UINT32 DescriptorBytes = DescriptorSize == EXT_GROUP_DESC_SIZE ? EXT_GROUP_DESC_SIZE
                                                                 : (UINT32)sizeof(Descriptor);
  EFI_STATUS Status = ExtReadDisk(Volume, Descriptor, TableStart + (UINT64)DescriptorSize * Group,
                                  DescriptorBytes, EXT_CACHE_CLASS_METADATA);
  if (EFI_ERROR(Status)) {
    return EFI_NOT_FOUND;
  }

  UINT64 TableBlock = ExtReadLe32(Descriptor + EXT_BG_INODE_TABLE_LO);
  if (DescriptorSize != EXT_GROUP_DESC_SIZE) {
    TableBlock |= (UINT64)ExtReadLe32(Descriptor + EXT_BG_INODE_TABLE_HI) << 32;
  }
  if (TableBlock >= ExtVolumeBlockCount(Volume)) {
    return EFI_NOT_FOUND;
  }
  UINT64 Offset = TableBlock * Volume->BlockSize + (UINT64)Slot * InodeSize;
  Status = ExtReadDisk(Volume, Image, Offset, EXT_INODE_IMAGE_SIZE, EXT_CACHE_CLASS_METADATA);
  return EFI_ERROR(Status) ? EFI_NOT_FOUND : EFI_SUCCESS;
}
