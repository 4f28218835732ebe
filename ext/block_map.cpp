// Classic block maps: twelve direct blocks, then single-, double- and
// triple-indirect map blocks. Runs are found by scanning the 32-bit entries of
// a map block in place in the block cache, so walking a map allocates and
// copies nothing.
#include "ext/ext.h"

#define EXT_MAP_NO_LIMIT 0xFFFFFFFFFFFFFFFFULL

// Finds the array of map entries that holds logical block Logical: *Entries
// points at its entry (in the inode or in a cached map block) and *Left counts
// the entries from there to the end of the array. Where a map block on the
// way is 0 the whole subtree is a hole: *Entries is then NULL and *Left the
// logical blocks from Logical to the end of that subtree (everything past the
// triple-indirect range is one endless hole). EFI_VOLUME_CORRUPTED for a map
// block outside the volume, or a cached read's status. With Missing given,
// nothing is read: a map block on the way that the cache does not hold ends
// the search with EFI_NOT_READY and its number in *Missing.
static EFI_STATUS ExtLocateMapEntry(EXT_FILE_HANDLE *Handle, UINT64 Logical,
                                    const UINT8 **Entries, UINT64 *Left, UINT64 *Missing) {
  EXT_VOLUME *Volume = Handle->Volume;
  const UINT8 *BlockArea = Handle->Node->Inode + EXT_I_BLOCK;
  UINT64 PerBlock = Volume->BlockSize / 4;
  if (Logical < EXT_DIRECT_BLOCKS) {
    *Entries = BlockArea + 4 * Logical;
    *Left = EXT_DIRECT_BLOCKS - Logical;
    return EFI_SUCCESS;
  }

  // Index is the block's place within its range; Span the blocks under the
  // range's root map block.
  UINT64 Index = Logical - EXT_DIRECT_BLOCKS;
  UINT64 Span = PerBlock;
  UINT32 RootSlot = EXT_IND_BLOCK;
  while (Index >= Span) {
    if (RootSlot == EXT_TIND_BLOCK) {
      *Entries = NULL;
      *Left = EXT_MAP_NO_LIMIT;
      return EFI_SUCCESS;
    }
    Index -= Span;
    Span *= PerBlock;
    RootSlot++;
  }

  UINT64 Current = ExtReadLe32(BlockArea + 4 * RootSlot);
  for (;;) {
    if (Current == 0) {
      *Entries = NULL;
      *Left = Span - Index;
      return EFI_SUCCESS;
    }
    if (Current >= ExtVolumeBlockCount(Volume)) {
      return EFI_VOLUME_CORRUPTED;
    }
    UINT8 *Data = NULL;
    UINT32 Available = 0;
    EXT_CACHE_BUFFER *Header = NULL;
    if (Missing != NULL) {
      if (!ExtCacheLookup(Volume, EXT_CACHE_CLASS_METADATA, Current * Volume->BlockSize,
                          Volume->BlockSize, &Data, &Available, &Header)) {
        *Missing = Current;
        return EFI_NOT_READY;
      }
    } else {
      EFI_STATUS Status = ExtCacheFill(Volume, Current * Volume->BlockSize, Volume->BlockSize,
                                       &Data, &Available, &Header, EXT_CACHE_CLASS_METADATA);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
    // Span becomes the blocks under each entry of this map block.
    Span /= PerBlock;
    UINT64 Slot = Index / Span;
    if (Span == 1) {
      *Entries = Data + 4 * Slot;
      *Left = PerBlock - Slot;
      return EFI_SUCCESS;
    }
    Current = ExtReadLe32(Data + 4 * Slot);
    Index %= Span;
  }
}

// The first map block on the way to logical block Logical of a block-mapped
// file that the cache does not hold; 0 when none is missing (or the way ends
// in a hole or a damaged entry, which mapping the block then meets).
UINT64 ExtMapBlockMissing(EXT_FILE_HANDLE *Handle, UINT64 Logical) {
  const UINT8 *Entries = NULL;
  UINT64 Left = 0;
  UINT64 Missing = 0;
  ExtLocateMapEntry(Handle, Logical, &Entries, &Left, &Missing);
  return Missing;
}

// The run of a block-mapped file that starts at logical block Logical: Start
// is its first physical block (0 for a hole) and Length its size in blocks, 1
// to MaxBlocks. The scan goes on from one map block to the next while the
// blocks follow each other on disk (or the hole goes on), and ends before a
// block whose mapping fails, so the blocks ahead of it are still read.
// Returns the mapping's failure status for the first block
// (EFI_VOLUME_CORRUPTED for a block outside the volume), or a media error met
// on the way.
EFI_STATUS ExtMapBlockRun(EXT_FILE_HANDLE *Handle, UINT64 Logical, UINT64 MaxBlocks,
                          UINT64 *Start, UINT64 *Length) {
  UINT64 BlockCount = ExtVolumeBlockCount(Handle->Volume);
  const UINT8 *Entries = NULL;
  UINT64 Left = 0;
  EFI_STATUS Status = ExtLocateMapEntry(Handle, Logical, &Entries, &Left, NULL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT64 First = Entries == NULL ? 0 : ExtReadLe32(Entries);
  if (First >= BlockCount) {
    return EFI_VOLUME_CORRUPTED;
  }
  if (MaxBlocks == 0) {
    MaxBlocks = 1;
  }

  UINT64 Count = 0;
  for (;;) {
    UINT64 Limit = Left < MaxBlocks - Count ? Left : MaxBlocks - Count;
    UINT64 Taken = 0;
    if (Entries == NULL) {
      Taken = First == 0 ? Limit : 0;
    } else if (First == 0) {
      while (Taken < Limit && ExtReadLe32(Entries + 4 * Taken) == 0) {
        Taken++;
      }
    } else {
      UINT64 Expected = First + Count;
      while (Taken < Limit && Expected + Taken < BlockCount &&
             ExtReadLe32(Entries + 4 * Taken) == Expected + Taken) {
        Taken++;
      }
    }
    Count += Taken;
    if (Taken < Limit || Count == MaxBlocks) {
      break;
    }
    // A map block not cached yet that lies where the run's next block would
    // be ends the run unread (files on small blocks keep their map blocks
    // between the data): mapping the next run reads it, or a read sent ahead
    // of that mapping brings it. A cached way is walked once.
    UINT64 Missing = 0;
    Status = ExtLocateMapEntry(Handle, Logical + Count, &Entries, &Left, &Missing);
    if (Status == EFI_NOT_READY) {
      if (First != 0 && Missing == First + Count) {
        break;
      }
      Status = ExtLocateMapEntry(Handle, Logical + Count, &Entries, &Left, NULL);
    }
    if (EFI_ERROR(Status)) {
      if (ExtIsMediaError(Status)) {
        return Status;
      }
      break;
    }
  }
  *Start = First;
  *Length = Count;
  return EFI_SUCCESS;
}
