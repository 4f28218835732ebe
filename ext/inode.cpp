// Locating inodes through the group descriptors and reading their images.
#include "ext/ext.h"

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

// EFI_VOLUME_CORRUPTED when the inode claims a size its map cannot reach: an
// extent tree maps 2^32 blocks, a block map 12 + n + n^2 + n^3 blocks (n
// block numbers per map block), inline data what the inode record holds.
// EFI_SUCCESS otherwise.
EFI_STATUS ExtCheckInodeSize(const EXT_VOLUME *Volume, const UINT8 *Inode) {
  UINT64 Size = ExtInodeSize(Inode);
  UINT64 BlockSize = Volume->BlockSize;
  UINT64 Most = 0;
  if (ExtInodeHasInlineData(Inode)) {
    Most = EXT_I_BLOCK_SIZE + (UINT64)ExtInodeSize(Volume);
  } else if (ExtInodeUsesExtents(Inode)) {
    Most = (1ULL << 32) * BlockSize;
  } else {
    UINT64 PerBlock = BlockSize / 4;
    Most = (EXT_DIRECT_BLOCKS + PerBlock + PerBlock * PerBlock + PerBlock * PerBlock * PerBlock) *
           BlockSize;
  }
  return Size <= Most ? EFI_SUCCESS : EFI_VOLUME_CORRUPTED;
}

// TRUE when group Group holds a backup of the superblock: group 0 always;
// with sparse_super2 the two groups s_backup_bgs names (read from the disk,
// *Status carrying a failed read); with sparse_super 1 and the powers of 3,
// 5 and 7; without either, every group.
static BOOLEAN ExtGroupHasSuperblock(EXT_VOLUME *Volume, UINT64 Group, EFI_STATUS *Status) {
  *Status = EFI_SUCCESS;
  if (Group == 0) {
    return TRUE;
  }
  if ((ExtSuperField32(Volume, EXT_S_FEATURE_COMPAT) & EXT_FEATURE_COMPAT_SPARSE_SUPER2) != 0) {
    UINT8 BackupGroups[8];
    *Status = ExtReadDisk(Volume, BackupGroups, EXT_SUPERBLOCK_OFFSET + EXT_S_BACKUP_BGS,
                          sizeof(BackupGroups), EXT_CACHE_CLASS_METADATA);
    return !EFI_ERROR(*Status) &&
           (Group == ExtReadLe32(BackupGroups) || Group == ExtReadLe32(BackupGroups + 4));
  }
  BOOLEAN Sparse =
      (ExtSuperField32(Volume, EXT_S_FEATURE_RO_COMPAT) & EXT_FEATURE_RO_COMPAT_SPARSE_SUPER) != 0;
  if (!Sparse || Group == 1) {
    return TRUE;
  }
  for (UINT64 Base = 3; Base <= 7; Base += 2) {
    UINT64 Power = Base;
    while (Power < Group) {
      Power *= Base;
    }
    if (Power == Group) {
      return TRUE;
    }
  }
  return FALSE;
}

// Byte offset of the descriptor of group Group. Descriptor blocks follow the
// superblock's block; with meta_bg, those of meta-group s_first_meta_bg and
// later sit in the first block of their meta-group's first group, after its
// superblock backup if it has one (meta-group 0's block follows the superblock
// either way, also where s_first_data_block is 0 with 1 KiB blocks).
// EFI_VOLUME_CORRUPTED when the superblock cannot place it or it would lie
// outside the volume; a failed read's status.
static EFI_STATUS ExtDescriptorOffset(EXT_VOLUME *Volume, UINT32 Group, UINT32 DescriptorSize,
                                      UINT64 *Offset) {
  UINT64 TableStart = Volume->BlockSize == 1024 ? 2048 : Volume->BlockSize;
  UINT32 PerBlock = Volume->BlockSize / DescriptorSize;
  UINT32 MetaGroup = Group / PerBlock;
  if ((ExtSuperField32(Volume, EXT_S_FEATURE_INCOMPAT) & EXT_FEATURE_INCOMPAT_META_BG) == 0 ||
      MetaGroup < ExtSuperField32(Volume, EXT_S_FIRST_META_BG) || MetaGroup == 0) {
    *Offset = TableStart + (UINT64)DescriptorSize * Group;
    return EFI_SUCCESS;
  }

  UINT32 BlocksPerGroup = ExtSuperField32(Volume, EXT_S_BLOCKS_PER_GROUP);
  if (BlocksPerGroup == 0) {
    return EFI_VOLUME_CORRUPTED;
  }
  UINT64 FirstGroup = (UINT64)MetaGroup * PerBlock;
  EFI_STATUS Status = EFI_SUCCESS;
  UINT64 Block = ExtSuperField32(Volume, EXT_S_FIRST_DATA_BLOCK) + FirstGroup * BlocksPerGroup;
  if (ExtGroupHasSuperblock(Volume, FirstGroup, &Status)) {
    Block++;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Block >= ExtVolumeBlockCount(Volume)) {
    return EFI_VOLUME_CORRUPTED;
  }
  *Offset = Block * Volume->BlockSize + (UINT64)DescriptorSize * (Group % PerBlock);
  return EFI_SUCCESS;
}

// Checks the descriptor of every group against its checksum (read-only use
// goes on past a bad one, as Linux does; this is for telling a user). *Groups
// receives the number of groups, *Failed how many fail, *FirstFailed the
// first that does. EFI_UNSUPPORTED when the volume has no descriptor
// checksums; EFI_VOLUME_CORRUPTED when the superblock places no descriptor;
// a failed read's status.
EFI_STATUS ExtCheckDescriptors(EXT_VOLUME *Volume, UINT32 *Groups, UINT32 *Failed,
                               UINT32 *FirstFailed) {
  *Groups = 0;
  *Failed = 0;
  *FirstFailed = 0;
  UINT32 RoCompat = ExtSuperField32(Volume, EXT_S_FEATURE_RO_COMPAT);
  if ((RoCompat & (EXT_FEATURE_RO_COMPAT_GDT_CSUM | EXT_FEATURE_RO_COMPAT_METADATA_CSUM)) == 0) {
    return EFI_UNSUPPORTED;
  }
  UINT32 DescriptorSize = ExtDescriptorSize(Volume);
  UINT32 BlocksPerGroup = ExtSuperField32(Volume, EXT_S_BLOCKS_PER_GROUP);
  UINT64 First = ExtSuperField32(Volume, EXT_S_FIRST_DATA_BLOCK);
  UINT64 Blocks = ExtVolumeBlockCount(Volume);
  if (DescriptorSize == 0 || BlocksPerGroup == 0 || Blocks <= First) {
    return EFI_VOLUME_CORRUPTED;
  }
  UINT64 Count = (Blocks - First + BlocksPerGroup - 1) / BlocksPerGroup;
  if (Count > 0xFFFFFFFFULL) {
    return EFI_VOLUME_CORRUPTED;
  }
  UINT8 Descriptor[1024];
  if (DescriptorSize > sizeof(Descriptor)) {
    return EFI_VOLUME_CORRUPTED;
  }
  for (UINT32 Group = 0; Group < (UINT32)Count; Group++) {
    UINT64 Offset = 0;
    EFI_STATUS Status = ExtDescriptorOffset(Volume, Group, DescriptorSize, &Offset);
    if (!EFI_ERROR(Status)) {
      Status = ExtReadDisk(Volume, Descriptor, Offset, DescriptorSize, EXT_CACHE_CLASS_METADATA);
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (EFI_ERROR(ExtCheckGroupDescriptor(Volume, Group, Descriptor, DescriptorSize))) {
      *FirstFailed = *Failed == 0 ? Group : *FirstFailed;
      (*Failed)++;
    }
  }
  *Groups = (UINT32)Count;
  return EFI_SUCCESS;
}

// Locates inode InodeNumber: the byte offset of its on-disk record and the
// record's size (s_inode_size, 128 on revision 0). EFI_NOT_FOUND, without
// reading, for inode 0 and numbers above s_inodes_count; EFI_VOLUME_CORRUPTED
// when the superblock or the descriptor places it nowhere on the volume; a
// failed read's status.
EFI_STATUS ExtLocateInode(EXT_VOLUME *Volume, UINT32 InodeNumber, UINT64 *Offset,
                          UINT32 *RecordSize) {
  UINT32 InodesPerGroup = ExtSuperField32(Volume, EXT_S_INODES_PER_GROUP);
  UINT32 DescriptorSize = ExtDescriptorSize(Volume);
  UINT32 InodeSize = ExtInodeSize(Volume);
  if (InodeNumber == 0 || InodeNumber > ExtSuperField32(Volume, EXT_S_INODES_COUNT)) {
    return EFI_NOT_FOUND;
  }
  if (InodesPerGroup == 0 || DescriptorSize == 0 || InodeSize == 0) {
    return EFI_VOLUME_CORRUPTED;
  }

  UINT32 Index = InodeNumber - 1;
  UINT32 Group = Index / InodesPerGroup;
  UINT32 Slot = Index % InodesPerGroup;

  UINT64 DescriptorOffset = 0;
  EFI_STATUS Status = ExtDescriptorOffset(Volume, Group, DescriptorSize, &DescriptorOffset);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT8 Descriptor[EXT_BG_INODE_TABLE_HI + 4];
  UINT32 DescriptorBytes = DescriptorSize == EXT_GROUP_DESC_SIZE ? EXT_GROUP_DESC_SIZE
                                                                 : (UINT32)sizeof(Descriptor);
  Status = ExtReadDisk(Volume, Descriptor, DescriptorOffset, DescriptorBytes,
                       EXT_CACHE_CLASS_METADATA);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  UINT64 TableBlock = ExtReadLe32(Descriptor + EXT_BG_INODE_TABLE_LO);
  if (DescriptorSize != EXT_GROUP_DESC_SIZE) {
    TableBlock |= (UINT64)ExtReadLe32(Descriptor + EXT_BG_INODE_TABLE_HI) << 32;
  }
  if (TableBlock >= ExtVolumeBlockCount(Volume)) {
    return EFI_VOLUME_CORRUPTED;
  }
  *Offset = TableBlock * Volume->BlockSize + (UINT64)Slot * InodeSize;
  *RecordSize = InodeSize;
  return EFI_SUCCESS;
}

// Brings the inode-table block holding the record at Offset into the cache,
// when it is not there, together with the neighbouring blocks of its aligned
// batch of the same table in one request: the inodes of one directory usually
// lie close together. Blocks cached already at either end of the batch are
// not read again. Returns the batch read's status (EFI_SUCCESS when nothing
// was read).
static EFI_STATUS ExtFetchTableBatch(EXT_VOLUME *Volume, UINT32 InodeNumber, UINT64 Offset,
                                     UINT32 RecordSize) {
  UINT32 BlockSize = Volume->BlockSize;
  UINT64 Block = Offset / BlockSize;
  if (Volume->CacheBatch == NULL) {
    return EFI_SUCCESS;
  }
  UINT8 *Data = NULL;
  UINT32 Available = 0;
  EXT_CACHE_BUFFER *Header = NULL;
  if (ExtCacheLookup(Volume, EXT_CACHE_CLASS_METADATA, Block * BlockSize, 1, &Data, &Available,
                     &Header)) {
    return EFI_SUCCESS;
  }
  UINT32 InodesPerGroup = ExtSuperField32(Volume, EXT_S_INODES_PER_GROUP);
  UINT64 TableOffset = Offset - (UINT64)((InodeNumber - 1) % InodesPerGroup) * RecordSize;
  UINT64 TableBlock = TableOffset / BlockSize;
  UINT64 TableEnd = (TableOffset + (UINT64)InodesPerGroup * RecordSize + BlockSize - 1) / BlockSize;
  UINT64 VolumeEnd = ExtVolumeBlockCount(Volume);
  if (TableEnd > VolumeEnd) {
    TableEnd = VolumeEnd;
  }
  UINT64 PerBatch = EXT_CACHE_BATCH_BYTES / BlockSize;
  UINT64 First = TableBlock + (Block - TableBlock) / PerBatch * PerBatch;
  UINT64 End = First + PerBatch < TableEnd ? First + PerBatch : TableEnd;
  if (Block >= End) {
    return EFI_SUCCESS;
  }
  while (First < Block && ExtCacheLookup(Volume, EXT_CACHE_CLASS_METADATA, First * BlockSize, 1,
                                         &Data, &Available, &Header)) {
    First++;
  }
  while (End - 1 > Block && ExtCacheLookup(Volume, EXT_CACHE_CLASS_METADATA,
                                           (End - 1) * BlockSize, 1, &Data, &Available, &Header)) {
    End--;
  }
  return ExtCacheFillBlocks(Volume, First, (UINT32)(End - First));
}

// Verifies the checksum of the on-disk record of inode InodeNumber, which
// lies at Offset, in place in the block cache. EFI_VOLUME_CORRUPTED when it
// differs; EFI_SUCCESS without metadata checksums; a failed read's status.
static EFI_STATUS ExtVerifyInode(EXT_VOLUME *Volume, UINT32 InodeNumber, UINT64 Offset,
                                 UINT32 RecordSize) {
  if (!Volume->MetadataChecksums) {
    return EFI_SUCCESS;
  }
  UINT8 *Record = NULL;
  UINT32 Available = 0;
  EXT_CACHE_BUFFER *Header = NULL;
  EFI_STATUS Status = ExtCacheFill(Volume, Offset, RecordSize, &Record, &Available, &Header,
                                   EXT_CACHE_CLASS_METADATA);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Inode sizes divide the block size, so a record never straddles blocks.
  if (Available < RecordSize) {
    return EFI_VOLUME_CORRUPTED;
  }
  return ExtCheckInodeRecord(Volume, InodeNumber, Record, RecordSize);
}

// Reads the 159-byte image of inode InodeNumber into Image. EFI_NOT_FOUND
// when ExtLocateInode cannot place it or the read fails (the image may then
// be partly written); EFI_VOLUME_CORRUPTED when its checksum differs.
EFI_STATUS ExtReadInode(EXT_VOLUME *Volume, UINT32 InodeNumber, UINT8 *Image) {
  UINT64 Offset = 0;
  UINT32 RecordSize = 0;
  EFI_STATUS Status = ExtLocateInode(Volume, InodeNumber, &Offset, &RecordSize);
  if (EFI_ERROR(Status)) {
    return EFI_NOT_FOUND;
  }
  Status = ExtFetchTableBatch(Volume, InodeNumber, Offset, RecordSize);
  // A batch that runs past the end of the medium leaves the block to a read
  // of its own; any other failure is the block's.
  if (EFI_ERROR(Status) && Status != EFI_VOLUME_CORRUPTED) {
    return EFI_NOT_FOUND;
  }
  Status = ExtVerifyInode(Volume, InodeNumber, Offset, RecordSize);
  if (Status == EFI_VOLUME_CORRUPTED) {
    return Status;
  }
  if (!EFI_ERROR(Status)) {
    Status = ExtReadDisk(Volume, Image, Offset, EXT_INODE_IMAGE_SIZE, EXT_CACHE_CLASS_METADATA);
  }
  return EFI_ERROR(Status) ? EFI_NOT_FOUND : EFI_SUCCESS;
}
