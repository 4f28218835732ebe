// Extent trees: finding the extent, or the hole, that holds a logical block.
// Tree blocks are read in place through the block cache.
#include "ext/ext.h"

#define EXT_NO_LIMIT 0xFFFFFFFFFFFFFFFFULL

// Checks a tree node's header: magic, entries within capacity, capacity
// within the space the node has, and the depth its parent promises.
static BOOLEAN ExtExtentHeaderValid(const UINT8 *Header, UINT32 NodeBytes, UINT32 Depth) {
  UINT32 Entries = ExtReadLe16(Header + EXT_EH_ENTRIES);
  UINT32 Max = ExtReadLe16(Header + EXT_EH_MAX);
  return ExtReadLe16(Header + EXT_EH_MAGIC) == EXT_EXTENT_MAGIC && Entries <= Max &&
         EXT_EXTENT_ENTRY_SIZE * (Max + 1) <= NodeBytes &&
         ExtReadLe16(Header + EXT_EH_DEPTH) == Depth;
}

// Finds the run of the handle's file that begins at logical block *Logical:
// the extent covering it (Start = physical block of *Logical, Length = blocks
// left in the extent) or a hole (Start = 0, Length = blocks up to the next
// extent). Uninitialized extents are holes. Length is at most MaxBlocks and
// *Logical advances by it. EFI_VOLUME_CORRUPTED for a bad tree node (its
// checksum included), an empty extent or a block outside the volume; a cached
// read's status otherwise.
EFI_STATUS ExtNextExtent(EXT_FILE_HANDLE *Handle, UINT64 *Logical, UINT64 MaxBlocks,
                         UINT64 *Start, UINT64 *Length) {
  EXT_VOLUME *Volume = Handle->Volume;
  UINT64 BlockCount = ExtVolumeBlockCount(Volume);
  UINT64 Target = *Logical;
  const UINT8 *Node = Handle->Node->Inode + EXT_I_BLOCK;
  UINT32 NodeBytes = EXT_I_BLOCK_SIZE;
  UINT32 Depth = ExtReadLe16(Node + EXT_EH_DEPTH);
  // First logical block past Target that some later entry covers.
  UINT64 NextStart = EXT_NO_LIMIT;
  UINT32 InodeNumber = ExtReadLe32(Handle->Node->DirEntryHead + EXT_DIRENT_INODE);

  if (Depth > EXT_EXTENT_MAX_DEPTH || !ExtExtentHeaderValid(Node, NodeBytes, Depth)) {
    return EFI_VOLUME_CORRUPTED;
  }

  while (Depth > 0) {
    UINT32 Entries = ExtReadLe16(Node + EXT_EH_ENTRIES);
    const UINT8 *Chosen = NULL;
    for (UINT32 Index = 0; Index < Entries; Index++) {
      const UINT8 *Entry = Node + EXT_EXTENT_ENTRY_SIZE * (Index + 1);
      UINT32 First = ExtReadLe32(Entry + EXT_EI_BLOCK);
      if (First > Target) {
        NextStart = First < NextStart ? First : NextStart;
        break;
      }
      Chosen = Entry;
    }
    if (Chosen == NULL) {
      break;
    }
    UINT64 Child = ((UINT64)ExtReadLe16(Chosen + EXT_EI_LEAF_HI) << 32) |
                   ExtReadLe32(Chosen + EXT_EI_LEAF_LO);
    if (Child == 0 || Child >= BlockCount) {
      return EFI_VOLUME_CORRUPTED;
    }
    UINT8 *Data = NULL;
    UINT32 Available = 0;
    EXT_CACHE_BUFFER *Header = NULL;
    EFI_STATUS Status = ExtCacheFill(Volume, Child * Volume->BlockSize, Volume->BlockSize, &Data,
                                     &Available, &Header, EXT_CACHE_CLASS_METADATA);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Depth--;
    if (Available != Volume->BlockSize ||
        !ExtExtentHeaderValid(Data, Volume->BlockSize, Depth) ||
        EFI_ERROR(ExtCheckExtentBlock(Volume, InodeNumber, Handle->Node->Inode, Header))) {
      return EFI_VOLUME_CORRUPTED;
    }
    Node = Data;
    NodeBytes = Volume->BlockSize;
  }

  UINT64 RunStart = 0;
  UINT64 RunLength = 0;
  if (Depth == 0) {
    UINT32 Entries = ExtReadLe16(Node + EXT_EH_ENTRIES);
    for (UINT32 Index = 0; Index < Entries; Index++) {
      const UINT8 *Entry = Node + EXT_EXTENT_ENTRY_SIZE * (Index + 1);
      UINT64 First = ExtReadLe32(Entry + EXT_EE_BLOCK);
      UINT32 Stored = ExtReadLe16(Entry + EXT_EE_LEN);
      BOOLEAN Uninitialized = Stored > EXT_INIT_MAX_LEN;
      UINT64 Blocks = Uninitialized ? Stored - EXT_INIT_MAX_LEN : Stored;
      if (Blocks == 0) {
        return EFI_VOLUME_CORRUPTED;
      }
      if (First > Target) {
        NextStart = First < NextStart ? First : NextStart;
        break;
      }
      if (Target >= First + Blocks) {
        continue;
      }
      RunLength = First + Blocks - Target;
      if (!Uninitialized) {
        UINT64 Physical = ((UINT64)ExtReadLe16(Entry + EXT_EE_START_HI) << 32) |
                          ExtReadLe32(Entry + EXT_EE_START_LO);
        if (Physical == 0 || Physical + Blocks > BlockCount || Physical + Blocks < Physical) {
          return EFI_VOLUME_CORRUPTED;
        }
        RunStart = Physical + (Target - First);
      }
      break;
    }
  }
  if (RunLength == 0) {
    RunLength = NextStart - Target;
  }
  if (RunLength > MaxBlocks) {
    RunLength = MaxBlocks;
  }
  *Start = RunStart;
  *Length = RunLength;
  *Logical = Target + RunLength;
  return EFI_SUCCESS;
}
