// Metadata checksums: the one place that verifies a structure's CRC-32C (and
// the old CRC-16 of group descriptors) before its bytes are used. Every
// checksum is seeded from the volume's seed; those of an inode's structures
// from the inode's own seed, which mixes in its number and generation.
#include "ext/ext.h"

static const UINT8 mExtZeros[4] = {0, 0, 0, 0};

// The seed of every checksum of the volume whose whole superblock (1024
// bytes) is Superblock: s_checksum_seed with the csum_seed feature, else the
// CRC-32C of the UUID.
UINT32 ExtVolumeChecksumSeed(const UINT8 *Superblock) {
  if ((ExtReadLe32(Superblock + EXT_S_FEATURE_INCOMPAT) & EXT_FEATURE_INCOMPAT_CSUM_SEED) != 0) {
    return ExtReadLe32(Superblock + EXT_S_CHECKSUM_SEED);
  }
  return ExtCrc32c(0xFFFFFFFFU, Superblock + EXT_S_UUID, EXT_S_UUID_SIZE);
}

// Checks the whole superblock (1024 bytes) of a volume with metadata
// checksums: the checksum type must be CRC-32C and s_checksum the CRC-32C of
// the bytes before it. EFI_SUCCESS also for a volume without them;
// EFI_VOLUME_CORRUPTED otherwise.
EFI_STATUS ExtCheckSuperblock(const UINT8 *Superblock) {
  if ((ExtReadLe32(Superblock + EXT_S_FEATURE_RO_COMPAT) & EXT_FEATURE_RO_COMPAT_METADATA_CSUM) ==
      0) {
    return EFI_SUCCESS;
  }
  if (Superblock[EXT_S_CHECKSUM_TYPE] != EXT_CHECKSUM_TYPE_CRC32C ||
      ExtCrc32c(0xFFFFFFFFU, Superblock, EXT_S_CHECKSUM) !=
          ExtReadLe32(Superblock + EXT_S_CHECKSUM)) {
    return EFI_VOLUME_CORRUPTED;
  }
  return EFI_SUCCESS;
}

// The seed of the checksums of inode Number's structures: the volume seed,
// then the inode number and its generation (from the inode's image).
static UINT32 ExtInodeSeed(const EXT_VOLUME *Volume, UINT32 Number, const UINT8 *Inode) {
  UINT8 Bytes[4];
  ExtWriteLe32(Bytes, Number);
  UINT32 Crc = ExtCrc32c(Volume->ChecksumSeed, Bytes, 4);
  return ExtCrc32c(Crc, Inode + EXT_I_GENERATION, 4);
}

// TRUE when the record's extra space holds the high half of its checksum.
static BOOLEAN ExtInodeChecksumIsWide(const UINT8 *Record, UINT32 RecordSize) {
  return RecordSize >= EXT_I_CHECKSUM_HI + 2 &&
         EXT_GOOD_OLD_INODE_SIZE + (UINT32)ExtReadLe16(Record + EXT_I_EXTRA_ISIZE) >=
             EXT_I_CHECKSUM_HI + 2;
}

// The checksum of inode Number's record (RecordSize bytes): the CRC-32C of
// the record with its checksum fields taken as zero (the high half only
// where the extra space holds it), cut to 16 bits where it does not.
static UINT32 ExtInodeChecksum(const EXT_VOLUME *Volume, UINT32 Number, const UINT8 *Record,
                               UINT32 RecordSize) {
  UINT32 Crc = ExtInodeSeed(Volume, Number, Record);
  Crc = ExtCrc32c(Crc, Record, EXT_I_CHECKSUM_LO);
  Crc = ExtCrc32c(Crc, mExtZeros, 2);
  Crc = ExtCrc32c(Crc, Record + EXT_I_CHECKSUM_LO + 2,
                  EXT_GOOD_OLD_INODE_SIZE - (EXT_I_CHECKSUM_LO + 2));
  if (RecordSize <= EXT_GOOD_OLD_INODE_SIZE) {
    return Crc & 0xFFFF;
  }
  UINT32 Offset = EXT_I_CHECKSUM_HI;
  Crc = ExtCrc32c(Crc, Record + EXT_GOOD_OLD_INODE_SIZE, Offset - EXT_GOOD_OLD_INODE_SIZE);
  BOOLEAN Wide = ExtInodeChecksumIsWide(Record, RecordSize);
  if (Wide) {
    Crc = ExtCrc32c(Crc, mExtZeros, 2);
    Offset += 2;
  }
  Crc = ExtCrc32c(Crc, Record + Offset, RecordSize - Offset);
  return Wide ? Crc : Crc & 0xFFFF;
}

// Writes the checksum of inode Number's record (RecordSize bytes), as e2fsck
// or the kernel would after changing it; nothing without metadata checksums.
VOID ExtSealInodeRecord(const EXT_VOLUME *Volume, UINT32 Number, UINT8 *Record,
                        UINT32 RecordSize) {
  if (!Volume->MetadataChecksums) {
    return;
  }
  UINT32 Crc = ExtInodeChecksum(Volume, Number, Record, RecordSize);
  ExtWriteLe16(Record + EXT_I_CHECKSUM_LO, (UINT16)Crc);
  if (ExtInodeChecksumIsWide(Record, RecordSize)) {
    ExtWriteLe16(Record + EXT_I_CHECKSUM_HI, (UINT16)(Crc >> 16));
  }
}

// Checks the on-disk record (RecordSize bytes) of inode Number against its
// checksum. EFI_VOLUME_CORRUPTED when it differs, unless the record's first
// 128 bytes are all zero; EFI_SUCCESS on volumes without metadata checksums.
EFI_STATUS ExtCheckInodeRecord(const EXT_VOLUME *Volume, UINT32 Number, const UINT8 *Record,
                               UINT32 RecordSize) {
  if (!Volume->MetadataChecksums) {
    return EFI_SUCCESS;
  }
  UINT32 Stored = ExtReadLe16(Record + EXT_I_CHECKSUM_LO);
  if (ExtInodeChecksumIsWide(Record, RecordSize)) {
    Stored |= (UINT32)ExtReadLe16(Record + EXT_I_CHECKSUM_HI) << 16;
  }
  if (ExtInodeChecksum(Volume, Number, Record, RecordSize) == Stored) {
    return EFI_SUCCESS;
  }
  // A record never written (an unused inode of a table not yet initialised)
  // is all zeros and carries no checksum; e2fsck takes it as it is.
  for (UINT32 Index = 0; Index < EXT_GOOD_OLD_INODE_SIZE; Index++) {
    if (Record[Index] != 0) {
      return EFI_VOLUME_CORRUPTED;
    }
  }
  return EFI_SUCCESS;
}

// Checks an extent-tree block of the inode Number (image Inode) read through
// the cache buffer Header: the CRC-32C of the header and eh_max entries
// against the four bytes after them. Verified once per read of the block.
// EFI_VOLUME_CORRUPTED when it differs or eh_max leaves no room for it.
EFI_STATUS ExtCheckExtentBlock(const EXT_VOLUME *Volume, UINT32 Number, const UINT8 *Inode,
                               EXT_CACHE_BUFFER *Header) {
  if (!Volume->MetadataChecksums || Header->Verified) {
    return EFI_SUCCESS;
  }
  const UINT8 *Block = Header->Data;
  UINT32 Tail = EXT_EXTENT_ENTRY_SIZE * (1 + (UINT32)ExtReadLe16(Block + EXT_EH_MAX));
  if (Tail + 4 > Volume->BlockSize ||
      ExtCrc32c(ExtInodeSeed(Volume, Number, Inode), Block, Tail) !=
          ExtReadLe32(Block + Tail)) {
    return EFI_VOLUME_CORRUPTED;
  }
  Header->Verified = TRUE;
  return EFI_SUCCESS;
}

// Writes the checksum after the eh_max entries of an extent-tree block of
// inode Number (image Inode), as the kernel does after changing it; nothing
// without metadata checksums or without room for it.
VOID ExtSealExtentBlock(const EXT_VOLUME *Volume, UINT32 Number, const UINT8 *Inode,
                        UINT8 *Block) {
  UINT32 Tail = EXT_EXTENT_ENTRY_SIZE * (1 + (UINT32)ExtReadLe16(Block + EXT_EH_MAX));
  if (Volume->MetadataChecksums && Tail + 4 <= Volume->BlockSize) {
    ExtWriteLe32(Block + Tail, ExtCrc32c(ExtInodeSeed(Volume, Number, Inode), Block, Tail));
  }
}

// TRUE when the directory block (Size bytes) ends in a checksum tail.
BOOLEAN ExtDirectoryBlockHasTail(const UINT8 *Block, UINT32 Size) {
  if (Size < EXT_DIRENT_TAIL_SIZE) {
    return FALSE;
  }
  const UINT8 *Tail = Block + Size - EXT_DIRENT_TAIL_SIZE;
  return ExtReadLe32(Tail + EXT_DIRENT_INODE) == 0 &&
         ExtReadLe16(Tail + EXT_DIRENT_REC_LEN) == EXT_DIRENT_TAIL_SIZE &&
         Tail[EXT_DIRENT_NAME_LEN] == 0 && Tail[EXT_DIRENT_FILE_TYPE] == EXT_DIRENT_TAIL_FT;
}

// Writes the checksum in the tail of a directory block (Size bytes) of the
// directory Number (image Inode); a block without a tail is left as it is.
VOID ExtSealDirectoryBlock(const EXT_VOLUME *Volume, UINT32 Number, const UINT8 *Inode,
                           UINT8 *Block, UINT32 Size) {
  if (Volume->MetadataChecksums && ExtDirectoryBlockHasTail(Block, Size)) {
    UINT32 Covered = Size - EXT_DIRENT_TAIL_SIZE;
    ExtWriteLe32(Block + Covered + EXT_DIRENT_TAIL_CHECKSUM,
                 ExtCrc32c(ExtInodeSeed(Volume, Number, Inode), Block, Covered));
  }
}

// Checks a block of the directory Number (image Inode): the root (Root: the
// first block of a hashed directory) or a node of a hashed directory against
// its dx tail, a leaf block with a checksum tail against the CRC-32C of the
// bytes before the tail; a leaf block without a tail passes. The index
// blocks come first: a root made from a leaf keeps the leaf's tail bytes in
// its dx tail. EFI_VOLUME_CORRUPTED when a checksum differs or an index block
// has no room for its tail; EFI_SUCCESS on volumes without metadata
// checksums.
EFI_STATUS ExtCheckDirectoryBlock(const EXT_VOLUME *Volume, UINT32 Number, const UINT8 *Inode,
                                  const UINT8 *Block, UINT32 Size, BOOLEAN Root) {
  if (!Volume->MetadataChecksums) {
    return EFI_SUCCESS;
  }
  UINT32 Seed = ExtInodeSeed(Volume, Number, Inode);
  // An index node: one empty entry spanning the block, then limit and count.
  UINT32 CountOffset = 0;
  if (Root) {
    CountOffset = EXT_DX_ROOT_COUNT_OFFSET;
  } else if (Size >= EXT_DX_NODE_COUNT_OFFSET + 4 && ExtReadLe32(Block + EXT_DIRENT_INODE) == 0 &&
             ExtReadLe16(Block + EXT_DIRENT_REC_LEN) == Size) {
    CountOffset = EXT_DX_NODE_COUNT_OFFSET;
  } else if (ExtDirectoryBlockHasTail(Block, Size)) {
    UINT32 Covered = Size - EXT_DIRENT_TAIL_SIZE;
    UINT32 Stored = ExtReadLe32(Block + Covered + EXT_DIRENT_TAIL_CHECKSUM);
    return ExtCrc32c(Seed, Block, Covered) == Stored ? EFI_SUCCESS : EFI_VOLUME_CORRUPTED;
  } else {
    return EFI_SUCCESS;
  }
  if (CountOffset + 4 > Size) {
    return EFI_VOLUME_CORRUPTED;
  }
  UINT32 Limit = ExtReadLe16(Block + CountOffset);
  UINT32 Count = ExtReadLe16(Block + CountOffset + 2);
  UINT32 TailOffset = CountOffset + Limit * EXT_DX_ENTRY_SIZE;
  if (Count > Limit || TailOffset + EXT_DX_TAIL_SIZE > Size) {
    return EFI_VOLUME_CORRUPTED;
  }
  UINT32 Crc = ExtCrc32c(Seed, Block, CountOffset + Count * EXT_DX_ENTRY_SIZE);
  Crc = ExtCrc32c(Crc, Block + TailOffset, 4);
  Crc = ExtCrc32c(Crc, mExtZeros, 4);
  return Crc == ExtReadLe32(Block + TailOffset + 4) ? EFI_SUCCESS : EFI_VOLUME_CORRUPTED;
}

// CRC-16 with the reflected polynomial 0xA001, no final inversion: the old
// checksum of group descriptors.
static UINT16 ExtCrc16(UINT16 Crc, const UINT8 *Data, UINT32 Length) {
  for (UINT32 Index = 0; Index < Length; Index++) {
    Crc ^= Data[Index];
    for (UINT32 Bit = 0; Bit < 8; Bit++) {
      Crc = (UINT16)((Crc & 1) != 0 ? (Crc >> 1) ^ 0xA001 : Crc >> 1);
    }
  }
  return Crc;
}

// Checks the descriptor (Size bytes) of group Group: with metadata checksums
// the low half of a CRC-32C, with gdt_csum the CRC-16 over the UUID, the
// group and the descriptor. EFI_VOLUME_CORRUPTED when it differs; EFI_SUCCESS
// on volumes with neither.
EFI_STATUS ExtCheckGroupDescriptor(const EXT_VOLUME *Volume, UINT32 Group, const UINT8 *Descriptor,
                                   UINT32 Size) {
  UINT8 GroupBytes[4];
  ExtWriteLe32(GroupBytes, Group);
  UINT32 Stored = ExtReadLe16(Descriptor + EXT_BG_CHECKSUM);
  UINT32 Calculated = Stored;
  if (Volume->MetadataChecksums) {
    UINT32 Crc = ExtCrc32c(Volume->ChecksumSeed, GroupBytes, 4);
    Crc = ExtCrc32c(Crc, Descriptor, EXT_BG_CHECKSUM);
    Crc = ExtCrc32c(Crc, mExtZeros, 2);
    Crc = ExtCrc32c(Crc, Descriptor + EXT_BG_CHECKSUM + 2, Size - (EXT_BG_CHECKSUM + 2));
    Calculated = Crc & 0xFFFF;
  } else if ((ExtReadLe32(Volume->Superblock + EXT_S_FEATURE_RO_COMPAT) &
              EXT_FEATURE_RO_COMPAT_GDT_CSUM) != 0) {
    UINT16 Crc = ExtCrc16(0xFFFF, Volume->Superblock + EXT_S_UUID, EXT_S_UUID_SIZE);
    Crc = ExtCrc16(Crc, GroupBytes, 4);
    Crc = ExtCrc16(Crc, Descriptor, EXT_BG_CHECKSUM);
    Crc = ExtCrc16(Crc, Descriptor + EXT_BG_CHECKSUM + 2, Size - (EXT_BG_CHECKSUM + 2));
    Calculated = Crc;
  }
  return Calculated == Stored ? EFI_SUCCESS : EFI_VOLUME_CORRUPTED;
}
