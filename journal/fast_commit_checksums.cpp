// Metadata checksums of the blocks the fast-commit replay changes, set as the
// kernel sets them when it replays, so the copies read like the disk would.
#include "journal/journal.h"

// Reads whether the volume has metadata checksums and the seed they start
// from: s_checksum_seed, or the crc32c of the volume's UUID. Returns
// EFI_SUCCESS or the failure of reading the superblock.
EFI_STATUS ExtFastCommitChecksumSeed(EXT_FAST_COMMIT *Fc) {
  const UINT8 *Super = Fc->Volume->Superblock;
  Fc->Checksums = (ExtReadLe32(Super + EXT_S_FEATURE_RO_COMPAT) &
                   EXT_FEATURE_RO_COMPAT_METADATA_CSUM) != 0;
  if (!Fc->Checksums) {
    return EFI_SUCCESS;
  }
  if ((ExtReadLe32(Super + EXT_S_FEATURE_INCOMPAT) & EXT_FEATURE_INCOMPAT_CSUM_SEED) == 0) {
    Fc->Seed = ExtCrc32c(0xFFFFFFFFU, Super + EXT_S_UUID, EXT_S_UUID_SIZE);
    return EFI_SUCCESS;
  }
  UINT8 Seed[4];
  EFI_STATUS Status =
      ExtJournalRead(Fc->Volume, EXT_SUPERBLOCK_OFFSET + EXT_S_CHECKSUM_SEED, sizeof(Seed), Seed);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Fc->Seed = ExtReadLe32(Seed);
  return EFI_SUCCESS;
}

// The crc32c seed of inode InodeNumber's own metadata: the volume's seed
// taken on through the inode number and the generation in Record.
static UINT32 ExtFastCommitInodeSeed(const EXT_FAST_COMMIT *Fc, UINT32 InodeNumber,
                                     const UINT8 *Record) {
  UINT8 Number[4];
  ExtWriteLe32(Number, InodeNumber);
  UINT32 Crc = ExtCrc32c(Fc->Seed, Number, sizeof(Number));
  return ExtCrc32c(Crc, Record + EXT_I_GENERATION, 4);
}

// Sets the checksum of inode InodeNumber's record (RecordSize bytes): the
// crc32c of the whole record with its checksum fields as zeros, the high
// half kept only where the record's extra space holds it.
VOID ExtFastCommitSealInode(const EXT_FAST_COMMIT *Fc, UINT32 InodeNumber, UINT8 *Record,
                            UINT32 RecordSize) {
  if (!Fc->Checksums) {
    return;
  }
  BOOLEAN HasHigh = RecordSize > EXT_GOOD_OLD_INODE_SIZE &&
                    ExtReadLe16(Record + EXT_I_EXTRA_ISIZE) >=
                        EXT_I_CHECKSUM_HI + 2 - EXT_GOOD_OLD_INODE_SIZE;
  ExtWriteLe16(Record + EXT_I_CHECKSUM_LO, 0);
  if (HasHigh) {
    ExtWriteLe16(Record + EXT_I_CHECKSUM_HI, 0);
  }
  UINT32 Crc = ExtCrc32c(ExtFastCommitInodeSeed(Fc, InodeNumber, Record), Record, RecordSize);
  ExtWriteLe16(Record + EXT_I_CHECKSUM_LO, (UINT16)Crc);
  if (HasHigh) {
    ExtWriteLe16(Record + EXT_I_CHECKSUM_HI, (UINT16)(Crc >> 16));
  }
}

// Sets the checksum in the tail of directory block Block of the directory
// whose inode is InodeNumber (record Record); a block without a tail is left
// as it is.
VOID ExtFastCommitSealDirectoryBlock(const EXT_FAST_COMMIT *Fc, UINT32 InodeNumber,
                                     const UINT8 *Record, UINT8 *Block) {
  UINT32 Tail = Fc->Volume->BlockSize - EXT_DIRENT_TAIL_SIZE;
  if (!Fc->Checksums || ExtReadLe32(Block + Tail + EXT_DIRENT_INODE) != 0 ||
      ExtReadLe16(Block + Tail + EXT_DIRENT_REC_LEN) != EXT_DIRENT_TAIL_SIZE ||
      Block[Tail + EXT_DIRENT_NAME_LEN] != 0 ||
      Block[Tail + EXT_DIRENT_FILE_TYPE] != EXT_DIRENT_TAIL_FT) {
    return;
  }
  UINT32 Crc = ExtCrc32c(ExtFastCommitInodeSeed(Fc, InodeNumber, Record), Block, Tail);
  ExtWriteLe32(Block + Tail + EXT_DIRENT_TAIL_CHECKSUM, Crc);
}

// Sets the checksum that follows the eh_max entries of extent-tree block
// Block of inode InodeNumber (record Record).
VOID ExtFastCommitSealExtentBlock(const EXT_FAST_COMMIT *Fc, UINT32 InodeNumber,
                                  const UINT8 *Record, UINT8 *Block) {
  UINT32 Tail = EXT_EXTENT_ENTRY_SIZE * (ExtReadLe16(Block + EXT_EH_MAX) + 1);
  if (!Fc->Checksums || Tail + 4 > Fc->Volume->BlockSize) {
    return;
  }
  ExtWriteLe32(Block + Tail, ExtCrc32c(ExtFastCommitInodeSeed(Fc, InodeNumber, Record), Block, Tail));
}
