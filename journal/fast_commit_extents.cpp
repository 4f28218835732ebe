// The range tags of the fast-commit area: logical blocks of a file mapped to
// new disk blocks, or unmapped, in the extent-tree node that covers them (the
// inode's i_block or a leaf block's in-memory copy). An edit that needs a new
// tree block, empties a leaf or spans two leaves sets the replay's Failure.
#include "journal/journal.h"

// One extent as the range tags edit it.
struct EXT_FC_EXTENT {
  UINT64 Logical;
  UINT64 Length;
  UINT64 Start;
  BOOLEAN Unwritten;
};

// The node of an inode's extent tree that holds the extents around a logical
// block: the node's bytes (in the inode record or a block copy), its depth
// in the tree, and, below the root, the index entry that leads to it, the
// block copy holding that entry (NULL for the inode) and where the next index
// entry's range begins (0x100000000 when there is none).
struct EXT_FC_LEAF {
  UINT8 *Node;
  UINT32 Depth;
  UINT8 *ParentEntry;
  UINT8 *ParentBlock;
  UINT64 CoverEnd;
};

#define EXT_FC_NO_END 0x100000000ULL

// TRUE when Node starts with an extent header of Depth whose entries fit in
// Bytes.
static BOOLEAN ExtFastCommitNodeValid(const UINT8 *Node, UINT32 Bytes, UINT32 Depth) {
  UINT32 Max = ExtReadLe16(Node + EXT_EH_MAX);
  return ExtReadLe16(Node + EXT_EH_MAGIC) == EXT_EXTENT_MAGIC &&
         ExtReadLe16(Node + EXT_EH_DEPTH) == Depth && Max != 0 &&
         EXT_EXTENT_ENTRY_SIZE * (Max + 1) <= Bytes && ExtReadLe16(Node + EXT_EH_ENTRIES) <= Max;
}

// Walks the extent tree of the inode in Record from its root down to the
// leaf whose range holds logical block Logical, as the kernel's lookup does:
// at each level the last index entry that starts at or before Logical, else
// the first. Fails the replay for a damaged tree.
static EFI_STATUS ExtFastCommitFindLeaf(EXT_FAST_COMMIT *Fc, UINT8 *Record, UINT64 Logical,
                                        EXT_FC_LEAF *Leaf) {
  ExtSetMem(Leaf, 0, sizeof(*Leaf));
  Leaf->CoverEnd = EXT_FC_NO_END;
  Leaf->Node = Record + EXT_I_BLOCK;
  Leaf->Depth = ExtReadLe16(Leaf->Node + EXT_EH_DEPTH);
  const CHAR8 *Damaged = "the fast-commit area was not replayed: a range tag changes a file "
                         "whose extent tree is damaged";
  if ((ExtReadLe32(Record + EXT_I_FLAGS) & EXT_INODE_FLAG_EXTENTS) == 0) {
    return ExtFastCommitFail(Fc, "the fast-commit area was not replayed: a range tag changes a "
                                 "file without an extent tree");
  }
  if (Leaf->Depth > EXT_EXTENT_MAX_DEPTH ||
      !ExtFastCommitNodeValid(Leaf->Node, EXT_I_BLOCK_SIZE, Leaf->Depth)) {
    return ExtFastCommitFail(Fc, Damaged);
  }
  while (Leaf->Depth > 0) {
    UINT32 Entries = ExtReadLe16(Leaf->Node + EXT_EH_ENTRIES);
    if (Entries == 0) {
      return ExtFastCommitFail(Fc, Damaged);
    }
    UINT32 Pick = 0;
    while (Pick + 1 < Entries &&
           ExtReadLe32(Leaf->Node + EXT_EXTENT_ENTRY_SIZE * (Pick + 2) + EXT_EI_BLOCK) <= Logical) {
      Pick++;
    }
    UINT8 *Entry = Leaf->Node + EXT_EXTENT_ENTRY_SIZE * (Pick + 1);
    if (Pick + 1 < Entries) {
      UINT64 Next = ExtReadLe32(Entry + EXT_EXTENT_ENTRY_SIZE + EXT_EI_BLOCK);
      Leaf->CoverEnd = Next < Leaf->CoverEnd ? Next : Leaf->CoverEnd;
    }
    UINT64 Child = ((UINT64)ExtReadLe16(Entry + EXT_EI_LEAF_HI) << 32) |
                   ExtReadLe32(Entry + EXT_EI_LEAF_LO);
    UINT8 *Block = NULL;
    EFI_STATUS Status = ExtFastCommitBlock(Fc, Child, &Block);
    if (EFI_ERROR(Status)) {
      return ExtFastCommitLookupFailed(Fc, Status);
    }
    Leaf->ParentEntry = Entry;
    Leaf->ParentBlock = Leaf->Depth == ExtReadLe16(Record + EXT_I_BLOCK + EXT_EH_DEPTH)
                            ? NULL
                            : Leaf->Node;
    Leaf->Node = Block;
    Leaf->Depth--;
    if (!ExtFastCommitNodeValid(Block, Fc->Volume->BlockSize, Leaf->Depth)) {
      return ExtFastCommitFail(Fc, Damaged);
    }
  }
  return EFI_SUCCESS;
}

// Takes logical blocks [First, First + Blocks) out of the sorted List of
// Count extents, which has room for one more (a cut inside one extent splits
// it); extents are moved within List in place.
static VOID ExtFastCommitCutRange(EXT_FC_EXTENT *List, UINT32 *Count, UINT64 First,
                                  UINT64 Blocks) {
  UINT64 End = First + Blocks;
  for (UINT32 Index = 0; Index < *Count; Index++) {
    EXT_FC_EXTENT Extent = List[Index];
    UINT64 ExtentEnd = Extent.Logical + Extent.Length;
    if (ExtentEnd <= First || Extent.Logical >= End) {
      continue;
    }
    if (Extent.Logical < First && ExtentEnd > End) {
      for (UINT32 Move = *Count; Move > Index + 1; Move--) {
        List[Move] = List[Move - 1];
      }
      (*Count)++;
      List[Index].Length = First - Extent.Logical;
      List[Index + 1].Logical = End;
      List[Index + 1].Start = Extent.Start + (End - Extent.Logical);
      List[Index + 1].Length = ExtentEnd - End;
      return;
    }
    if (Extent.Logical < First) {
      List[Index].Length = First - Extent.Logical;
    } else if (ExtentEnd > End) {
      List[Index].Logical = End;
      List[Index].Start = Extent.Start + (End - Extent.Logical);
      List[Index].Length = ExtentEnd - End;
    } else {
      for (UINT32 Move = Index; Move + 1 < *Count; Move++) {
        List[Move] = List[Move + 1];
      }
      (*Count)--;
      Index--;
    }
  }
}

// Joins neighbours of the sorted List that continue each other on the disk,
// as the kernel joins them when it inserts.
static VOID ExtFastCommitJoin(EXT_FC_EXTENT *List, UINT32 *Count) {
  UINT32 Kept = 0;
  for (UINT32 Index = 0; Index < *Count; Index++) {
    EXT_FC_EXTENT *Last = Kept != 0 ? &List[Kept - 1] : NULL;
    UINT64 Limit = List[Index].Unwritten ? EXT_INIT_MAX_LEN - 1 : EXT_INIT_MAX_LEN;
    if (Last != NULL && Last->Unwritten == List[Index].Unwritten &&
        Last->Logical + Last->Length == List[Index].Logical &&
        Last->Start + Last->Length == List[Index].Start &&
        Last->Length + List[Index].Length <= Limit) {
      Last->Length += List[Index].Length;
      continue;
    }
    List[Kept++] = List[Index];
  }
  *Count = Kept;
}

// Edits the extents of Leaf's node: the range cut out, then (Add) put in as
// Extent. FALSE, with the node unchanged, when the result needs more entries
// than the node holds or would leave a leaf block empty.
static BOOLEAN ExtFastCommitEditNode(const EXT_FC_LEAF *Leaf, EXT_FC_EXTENT *List, BOOLEAN Add,
                                     const EXT_FC_EXTENT *Extent, UINT64 Blocks) {
  UINT8 *Node = Leaf->Node;
  UINT32 Max = ExtReadLe16(Node + EXT_EH_MAX);
  UINT32 Count = ExtReadLe16(Node + EXT_EH_ENTRIES);
  for (UINT32 Index = 0; Index < Count; Index++) {
    const UINT8 *Entry = Node + EXT_EXTENT_ENTRY_SIZE * (Index + 1);
    UINT32 Length = ExtReadLe16(Entry + EXT_EE_LEN);
    List[Index].Logical = ExtReadLe32(Entry + EXT_EE_BLOCK);
    List[Index].Unwritten = Length > EXT_INIT_MAX_LEN;
    List[Index].Length = Length > EXT_INIT_MAX_LEN ? Length - EXT_INIT_MAX_LEN : Length;
    List[Index].Start = ((UINT64)ExtReadLe16(Entry + EXT_EE_START_HI) << 32) |
                        ExtReadLe32(Entry + EXT_EE_START_LO);
  }
  ExtFastCommitCutRange(List, &Count, Extent->Logical, Blocks);
  if (Add) {
    UINT32 At = 0;
    while (At < Count && List[At].Logical < Extent->Logical) {
      At++;
    }
    for (UINT32 Index = Count; Index > At; Index--) {
      List[Index] = List[Index - 1];
    }
    List[At] = *Extent;
    Count++;
  }
  ExtFastCommitJoin(List, &Count);
  if (Count > Max || (Count == 0 && Leaf->Depth == 0 && Leaf->ParentEntry != NULL)) {
    return FALSE;
  }
  ExtWriteLe16(Node + EXT_EH_ENTRIES, (UINT16)Count);
  for (UINT32 Index = 0; Index < Count; Index++) {
    UINT8 *Entry = Node + EXT_EXTENT_ENTRY_SIZE * (Index + 1);
    UINT64 Length = List[Index].Length + (List[Index].Unwritten ? EXT_INIT_MAX_LEN : 0);
    ExtWriteLe32(Entry + EXT_EE_BLOCK, (UINT32)List[Index].Logical);
    ExtWriteLe16(Entry + EXT_EE_LEN, (UINT16)Length);
    ExtWriteLe16(Entry + EXT_EE_START_HI, (UINT16)(List[Index].Start >> 32));
    ExtWriteLe32(Entry + EXT_EE_START_LO, (UINT32)List[Index].Start);
  }
  // A leaf's index entry starts its range at or before the leaf's first
  // extent, as the kernel keeps it.
  if (Leaf->ParentEntry != NULL && Count != 0 &&
      List[0].Logical < ExtReadLe32(Leaf->ParentEntry + EXT_EI_BLOCK)) {
    ExtWriteLe32(Leaf->ParentEntry + EXT_EI_BLOCK, (UINT32)List[0].Logical);
  }
  return TRUE;
}

// The range tags: Blocks logical blocks from First on stop being mapped (Add
// FALSE) or map to the disk blocks from Start on, unwritten or not (Add
// TRUE). Returns EFI_SUCCESS, EFI_UNSUPPORTED with the Failure set,
// EFI_OUT_OF_RESOURCES or a media error.
EFI_STATUS ExtFastCommitRangeTag(EXT_FAST_COMMIT *Fc, UINT32 InodeNumber, BOOLEAN Add,
                                 UINT64 First, UINT64 Blocks, UINT64 Start, BOOLEAN Unwritten) {
  UINT8 *Record = NULL;
  UINT32 RecordSize = 0;
  EFI_STATUS Status = ExtFastCommitInode(Fc, InodeNumber, &Record, &RecordSize);
  if (EFI_ERROR(Status)) {
    return ExtFastCommitLookupFailed(Fc, Status);
  }
  if (Blocks == 0) {
    return EFI_SUCCESS;
  }
  if (First + Blocks > EXT_FC_NO_END ||
      (Add && (Start == 0 || Start + Blocks > ExtVolumeBlockCount(Fc->Volume)))) {
    return ExtFastCommitFail(Fc, "the fast-commit area was not replayed: a range tag is out "
                                 "of bounds");
  }
  EXT_FC_LEAF Leaf;
  Status = ExtFastCommitFindLeaf(Fc, Record, First, &Leaf);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (First + Blocks > Leaf.CoverEnd) {
    return ExtFastCommitFail(Fc, "the fast-commit area was not replayed: a range tag spans two "
                                 "extent-tree leaves");
  }
  // Room for the node's extents, one more from a split and the one put in.
  UINT32 Room = ExtReadLe16(Leaf.Node + EXT_EH_MAX) + 2;
  EXT_FC_EXTENT *List = NULL;
  Status = gExtBootServices->AllocatePool(EfiBootServicesData, Room * sizeof(EXT_FC_EXTENT),
                                          (VOID **)&List);
  if (EFI_ERROR(Status) || List == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  EXT_FC_EXTENT Extent = {First, Blocks, Start, Unwritten};
  BOOLEAN Edited = ExtFastCommitEditNode(&Leaf, List, Add, &Extent, Blocks);
  gExtBootServices->FreePool(List);
  if (!Edited) {
    return ExtFastCommitFail(Fc, "the fast-commit area was not replayed: a range tag needs a new "
                                 "extent-tree block or empties one");
  }
  if (Leaf.ParentEntry != NULL) {
    ExtSealExtentBlock(Fc->Volume, InodeNumber, Record, Leaf.Node);
    if (Leaf.ParentBlock != NULL) {
      ExtSealExtentBlock(Fc->Volume, InodeNumber, Record, Leaf.ParentBlock);
    }
  }
  ExtSealInodeRecord(Fc->Volume, InodeNumber, Record, RecordSize);
  return EFI_SUCCESS;
}
