// Classic block maps: twelve direct blocks, then single-, double- and
// triple-indirect map blocks. Map entries are read in place through the
// block cache, so walking a map allocates nothing.
#include "ext_records.h"

// Follows a chain of map blocks from Root, one entry index per level, to the
// block number it ends at. 0 anywhere is a hole. EFI_VOLUME_CORRUPTED for a
// map block outside the volume, or a cached read's status.
static EFI_STATUS ExtFollowMapChain(EXT_VOLUME *Volume, UINT64 Root, const UINT64 *Indexes,
                                    UINT32 Levels, UINT64 *Block) {
  UINT64 Current = Root;
  for (UINT32 Level = 0; Level < Levels && Current != 0; Level++) {
    if (Current >= ExtVolumeBlockCount(Volume)) {
      return EFI_VOLUME_CORRUPTED;
    }
    UINT8 Entry[4];
    EFI_STATUS Status = ExtReadDisk(Volume, Entry, Current * Volume->BlockSize + 4 * Indexes[Level],
                                    sizeof(Entry), EXT_CACHE_CLASS_METADATA);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Current = ExtReadLe32(Entry);
  }
  *Block = Current;
  return EFI_SUCCESS;
}

// Gives the physical block of logical block *Index of the handle's file (0 for
// a hole, including everything past the triple-indirect range) and advances
// *Index by one. EFI_VOLUME_CORRUPTED for a block outside the volume, or the
// status of a failed map-block read (index unchanged).
EFI_STATUS ExtNextMappedBlock(EXT_FILE_HANDLE *Handle, UINT64 *Index, UINT64 *Block) {
  EXT_VOLUME *Volume = Handle->Volume;
  const UINT8 *BlockArea = Handle->Node->Inode + EXT_I_BLOCK;
  UINT64 PerBlock = Volume->BlockSize / 4;
  UINT64 Logical = *Index;
  UINT64 Indexes[3];
  UINT64 Root = 0;
  UINT32 Levels = 0;

  if (Logical < EXT_DIRECT_BLOCKS) {
    Root = ExtReadLe32(BlockArea + 4 * Logical);
  } else if ((Logical -= EXT_DIRECT_BLOCKS) < PerBlock) {
    Root = ExtReadLe32(BlockArea + 4 * EXT_IND_BLOCK);
    Indexes[0] = Logical;
    Levels = 1;
  } else if ((Logical -= PerBlock) < PerBlock * PerBlock) {
    Root = ExtReadLe32(BlockArea + 4 * EXT_DIND_BLOCK);
    Indexes[0] = Logical / PerBlock;
    Indexes[1] = Logical % PerBlock;
    Levels = 2;
  } else if ((Logical -= PerBlock * PerBlock) < PerBlock * PerBlock * PerBlock) {
    Root = ExtReadLe32(BlockArea + 4 * EXT_TIND_BLOCK);
    Indexes[0] = Logical / (PerBlock * PerBlock);
    Indexes[1] = (Logical / PerBlock) % PerBlock;
    Indexes[2] = Logical % PerBlock;
    Levels = 3;
  }

  UINT64 Physical = 0;
  EFI_STATUS Status = ExtFollowMapChain(Volume, Root, Indexes, Levels, &Physical);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Physical >= ExtVolumeBlockCount(Volume)) {
    return EFI_VOLUME_CORRUPTED;
  }
  *Block = Physical;
  *Index += 1;
  return EFI_SUCCESS;
}
