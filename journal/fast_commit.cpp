// Replaying the fast-commit area in memory, after the main journal, as the
// kernel's recovery does: a scan finds how many tags end in a valid tail of
// the transaction after the last full commit, then those tags are applied to
// in-memory copies of the blocks they touch, which join the journal's block
// map. Nothing is written to the disk.
#include "journal/journal.h"

// The s_inode_size the kernel holds inode tags to.
static UINT32 ExtFastCommitInodeBytes(const EXT_VOLUME *Volume) {
  if (ExtReadLe32(Volume->Superblock + EXT_S_REV_LEVEL) == 0) {
    return EXT_GOOD_OLD_INODE_SIZE;
  }
  return ExtReadLe16(Volume->Superblock + EXT_S_INODE_SIZE);
}

// TRUE when Length is a value length the kernel accepts for Tag.
static BOOLEAN ExtFastCommitLengthValid(const EXT_VOLUME *Volume, UINT32 Tag, UINT32 Length) {
  switch (Tag) {
    case EXT_FC_TAG_ADD_RANGE:
      return Length == EXT_FC_ADD_RANGE_SIZE;
    case EXT_FC_TAG_DEL_RANGE:
      return Length == EXT_FC_DEL_RANGE_SIZE;
    case EXT_FC_TAG_CREAT:
    case EXT_FC_TAG_LINK:
    case EXT_FC_TAG_UNLINK:
      return Length > EXT_FC_DENTRY_NAME && Length - EXT_FC_DENTRY_NAME <= EXT_NAME_MAX;
    case EXT_FC_TAG_INODE:
      return Length >= EXT_FC_INODE_RECORD + EXT_GOOD_OLD_INODE_SIZE &&
             Length - EXT_FC_INODE_RECORD <= ExtFastCommitInodeBytes(Volume);
    case EXT_FC_TAG_PAD:
      return TRUE;
    case EXT_FC_TAG_TAIL:
      return Length >= EXT_FC_TAIL_SIZE;
    case EXT_FC_TAG_HEAD:
      return Length == EXT_FC_HEAD_SIZE;
    default:
      return FALSE;
  }
}

// What the scan of the area found: the tags up to the last valid tail, the
// area blocks they fill, the fast commits they make, and why the area cannot
// be replayed at all (NULL when it can, or holds nothing for this tid).
struct EXT_FC_SCAN {
  UINT32 Tags;
  UINT32 Blocks;
  UINT32 Commits;
  const CHAR8 *Failure;
};

// Ends the scan at a tag that is not sound: with no valid fast commit before
// it, the kernel's recovery fails, and the area is reported as not replayed.
static VOID ExtFastCommitScanEnds(EXT_FC_SCAN *Scan, const CHAR8 *Reason) {
  if (Scan->Tags == 0) {
    Scan->Failure = Reason;
  }
}

// Walks the area's blocks from its first, expecting tid Tid: the area counts
// only when it starts with a head of that tid; each tail of that tid whose
// crc32c matches the tags since the previous tail makes the tags up to it
// valid. The walk ends at the first tag that is damaged, unknown, of another
// tid or a bad tail. Returns EFI_SUCCESS or a media error.
static EFI_STATUS ExtFastCommitScan(EXT_JOURNAL_LOG *Log, UINT32 Tid, EXT_FC_SCAN *Scan) {
  ExtSetMem(Scan, 0, sizeof(*Scan));
  const CHAR8 *Damaged = "the fast-commit area was not replayed: its first fast commit is damaged";
  UINT32 Counted = 0;
  UINT32 Crc = 0;
  for (UINT32 LogBlock = Log->Last + 1; LogBlock < Log->MaxLen; LogBlock++) {
    // The first block alone says whether the area holds anything; past it,
    // the rest of the area comes in window-sized reads.
    UINT8 *Block = NULL;
    UINT32 Ahead = LogBlock == Log->Last + 1 ? 1 : Log->MaxLen - LogBlock;
    EFI_STATUS Status = ExtJournalReadBlock(Log, LogBlock, Ahead, &Block);
    if (EFI_ERROR(Status)) {
      if (!ExtIsMediaError(Status)) {
        ExtFastCommitScanEnds(Scan, "the fast-commit area cannot be read");
        return EFI_SUCCESS;
      }
      return Status;
    }
    if (LogBlock == Log->Last + 1 && ExtReadLe16(Block) != EXT_FC_TAG_HEAD) {
      return EFI_SUCCESS;
    }
    UINT32 Offset = 0;
    while (Offset + EXT_FC_TL_SIZE <= Log->BlockSize) {
      UINT32 Tag = ExtReadLe16(Block + Offset);
      UINT32 Length = ExtReadLe16(Block + Offset + 2);
      const UINT8 *Value = Block + Offset + EXT_FC_TL_SIZE;
      if (Length > Log->BlockSize - Offset - EXT_FC_TL_SIZE ||
          !ExtFastCommitLengthValid(Log->Volume, Tag, Length)) {
        ExtFastCommitScanEnds(Scan, Damaged);
        return EFI_SUCCESS;
      }
      if (Tag == EXT_FC_TAG_HEAD) {
        if (ExtReadLe32(Value) != 0) {
          ExtFastCommitScanEnds(Scan, "the fast-commit area was not replayed: it uses features "
                                      "this driver does not know");
          return EFI_SUCCESS;
        }
        if (ExtReadLe32(Value + 4) != Tid) {
          return EFI_SUCCESS;
        }
      }
      Counted++;
      if (Tag == EXT_FC_TAG_TAIL) {
        Crc = ExtCrc32c(Crc, Block + Offset, EXT_FC_TL_SIZE + EXT_FC_TAIL_CRC);
        if (ExtReadLe32(Value + EXT_FC_TAIL_TID) != Tid ||
            ExtReadLe32(Value + EXT_FC_TAIL_CRC) != Crc) {
          ExtFastCommitScanEnds(Scan, Damaged);
          return EFI_SUCCESS;
        }
        Scan->Tags = Counted;
        Scan->Blocks = LogBlock - Log->Last;
        Scan->Commits++;
        Crc = 0;
      } else {
        Crc = ExtCrc32c(Crc, Block + Offset, EXT_FC_TL_SIZE + Length);
      }
      Offset += EXT_FC_TL_SIZE + Length;
    }
  }
  return EFI_SUCCESS;
}

// Applies one tag to the in-memory blocks. Returns EFI_SUCCESS, EFI_UNSUPPORTED
// with Fc->Failure set, EFI_OUT_OF_RESOURCES or a media error.
static EFI_STATUS ExtFastCommitApply(EXT_FAST_COMMIT *Fc, UINT32 Tag, const UINT8 *Value,
                                     UINT32 Length) {
  switch (Tag) {
    case EXT_FC_TAG_ADD_RANGE: {
      const UINT8 *Extent = Value + 4;
      UINT32 Blocks = ExtReadLe16(Extent + EXT_EE_LEN);
      BOOLEAN Unwritten = Blocks > EXT_INIT_MAX_LEN;
      UINT64 Start = ((UINT64)ExtReadLe16(Extent + EXT_EE_START_HI) << 32) |
                     ExtReadLe32(Extent + EXT_EE_START_LO);
      return ExtFastCommitRangeTag(Fc, ExtReadLe32(Value), TRUE, ExtReadLe32(Extent + EXT_EE_BLOCK),
                                   Unwritten ? Blocks - EXT_INIT_MAX_LEN : Blocks, Start,
                                   Unwritten);
    }
    case EXT_FC_TAG_DEL_RANGE:
      return ExtFastCommitRangeTag(Fc, ExtReadLe32(Value), FALSE, ExtReadLe32(Value + 4),
                                   ExtReadLe32(Value + 8), 0, FALSE);
    case EXT_FC_TAG_CREAT:
    case EXT_FC_TAG_LINK:
      return ExtFastCommitLinkTag(Fc, ExtReadLe32(Value), ExtReadLe32(Value + 4),
                                  Value + EXT_FC_DENTRY_NAME, Length - EXT_FC_DENTRY_NAME,
                                  Tag == EXT_FC_TAG_CREAT);
    case EXT_FC_TAG_UNLINK:
      return ExtFastCommitUnlinkTag(Fc, ExtReadLe32(Value), ExtReadLe32(Value + 4),
                                    Value + EXT_FC_DENTRY_NAME, Length - EXT_FC_DENTRY_NAME);
    case EXT_FC_TAG_INODE:
      return ExtFastCommitInodeTag(Fc, ExtReadLe32(Value), Value + EXT_FC_INODE_RECORD,
                                   Length - EXT_FC_INODE_RECORD);
    default:
      return EFI_SUCCESS;
  }
}

// Applies the tags the scan found valid, in order, the way it walked them.
// Returns as ExtFastCommitApply, or a failed read of the area.
static EFI_STATUS ExtFastCommitApplyAll(EXT_JOURNAL_LOG *Log, EXT_FAST_COMMIT *Fc,
                                        const EXT_FC_SCAN *Scan) {
  UINT32 Left = Scan->Tags;
  UINT32 End = Log->Last + 1 + Scan->Blocks;
  for (UINT32 LogBlock = Log->Last + 1; LogBlock < End && Left != 0; LogBlock++) {
    UINT8 *Block = NULL;
    EFI_STATUS Status = ExtJournalReadBlock(Log, LogBlock, End - LogBlock, &Block);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    UINT32 Offset = 0;
    while (Offset + EXT_FC_TL_SIZE <= Log->BlockSize && Left != 0) {
      UINT32 Tag = ExtReadLe16(Block + Offset);
      UINT32 Length = ExtReadLe16(Block + Offset + 2);
      Status = ExtFastCommitApply(Fc, Tag, Block + Offset + EXT_FC_TL_SIZE, Length);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      Left--;
      Offset += EXT_FC_TL_SIZE + Length;
    }
  }
  return EFI_SUCCESS;
}

// Block order of the changed blocks.
static BOOLEAN ExtFastCommitBlockBefore(const VOID *A, const VOID *B) {
  return ((const EXT_FAST_COMMIT_BLOCK *)A)->Block < ((const EXT_FAST_COMMIT_BLOCK *)B)->Block;
}

// Merges the changed blocks into the volume's block map: each is served from
// memory, in place of the journal's copy of the same block if there is one.
// The map takes over their memory. Returns EFI_SUCCESS or EFI_OUT_OF_RESOURCES
// (nothing then changes).
static EFI_STATUS ExtFastCommitInstall(EXT_VOLUME *Volume, EXT_FAST_COMMIT *Fc) {
  EXT_JOURNAL *Journal = &Volume->Journal;
  ExtSortItems(Fc->Blocks, Fc->BlockCount, sizeof(EXT_FAST_COMMIT_BLOCK), ExtFastCommitBlockBefore);
  UINT32 Count = Journal->MapCount + Fc->BlockCount;
  EXT_JOURNAL_BLOCK *Map = NULL;
  EFI_STATUS Status = gExtBootServices->AllocatePool(
      EfiBootServicesData, (UINTN)Count * sizeof(EXT_JOURNAL_BLOCK), (VOID **)&Map);
  if (EFI_ERROR(Status) || Map == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT32 Old = 0;
  UINT32 New = 0;
  UINT32 Entry = 0;
  while (Old < Journal->MapCount || New < Fc->BlockCount) {
    if (New == Fc->BlockCount ||
        (Old < Journal->MapCount && Journal->Map[Old].Block < Fc->Blocks[New].Block)) {
      Map[Entry++] = Journal->Map[Old++];
      continue;
    }
    if (Old < Journal->MapCount && Journal->Map[Old].Block == Fc->Blocks[New].Block) {
      Old++;
    }
    ExtSetMem(&Map[Entry], 0, sizeof(Map[Entry]));
    Map[Entry].Block = Fc->Blocks[New].Block;
    Map[Entry++].Data = Fc->Blocks[New++].Data;
  }
  if (Journal->Map != NULL) {
    gExtBootServices->FreePool(Journal->Map);
  }
  Journal->Map = Map;
  Journal->MapCount = Entry;
  Fc->BlockCount = 0;
  return EFI_SUCCESS;
}

// Gives back the changed blocks the map did not take, and their list.
static VOID ExtFastCommitFree(EXT_FAST_COMMIT *Fc) {
  for (UINT32 Index = 0; Index < Fc->BlockCount; Index++) {
    gExtBootServices->FreePool(Fc->Blocks[Index].Data);
  }
  if (Fc->Blocks != NULL) {
    gExtBootServices->FreePool(Fc->Blocks);
  }
  ExtSetMem(Fc, 0, sizeof(*Fc));
}

// Replays the fast-commit area of Log once the main journal's map serves the
// volume: the fast commits of the transaction after the last full commit, as
// far as their last valid tail. An area that cannot be replayed in full
// leaves the volume as after the main journal, with Journal.Reason saying
// why. Returns EFI_SUCCESS, or a media error.
EFI_STATUS ExtJournalReplayFastCommits(EXT_VOLUME *Volume, EXT_JOURNAL_LOG *Log) {
  EXT_JOURNAL *Journal = &Volume->Journal;
  Journal->Reason = NULL;
  // With no log to recover, the kernel does not look at the area either.
  if (Log->Start == 0 || Log->Last + 1 >= Log->MaxLen) {
    return EFI_SUCCESS;
  }
  EXT_FC_SCAN Scan;
  EFI_STATUS Status = ExtFastCommitScan(Log, Log->Sequence + Log->Transactions, &Scan);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Scan.Failure != NULL || Scan.Tags == 0) {
    Journal->Reason = Scan.Failure;
    return EFI_SUCCESS;
  }

  EXT_FAST_COMMIT Fc;
  ExtSetMem(&Fc, 0, sizeof(Fc));
  Fc.Volume = Volume;
  Status = ExtFastCommitApplyAll(Log, &Fc, &Scan);
  if (!EFI_ERROR(Status)) {
    Status = ExtFastCommitInstall(Volume, &Fc);
  }
  const CHAR8 *Failure = Fc.Failure;
  ExtFastCommitFree(&Fc);
  // Blocks read while replaying went through the cache; the map has changed.
  ExtCacheEmpty(Volume);
  ExtDropReadWindows(Volume);
  if (ExtIsMediaError(Status)) {
    return Status;
  }
  if (Status == EFI_OUT_OF_RESOURCES) {
    Journal->Reason = "the fast-commit area was not replayed: not enough memory";
  } else if (EFI_ERROR(Status)) {
    Journal->Reason = Failure != NULL ? Failure
                                      : "the fast-commit area was not replayed: it cannot be read";
  } else {
    Journal->FastCommits = Scan.Commits;
  }
  return EFI_SUCCESS;
}
