// Replaying the journal in memory: after the scan, revokes and tags become a
// map from volume block to the journal block holding its newest committed
// copy, which the read overlay then serves. Nothing is written to the disk.
#include "journal/journal.h"

// Tag order: by volume block, then by place in the log.
static BOOLEAN ExtJournalTagBefore(const VOID *A, const VOID *B) {
  const EXT_JOURNAL_TAG *Left = (const EXT_JOURNAL_TAG *)A;
  const EXT_JOURNAL_TAG *Right = (const EXT_JOURNAL_TAG *)B;
  return Left->Block != Right->Block ? Left->Block < Right->Block : Left->Order < Right->Order;
}

// Index of the first of the sorted tags for volume block Block, or TagCount.
static UINT32 ExtJournalFindTag(const EXT_JOURNAL_LOG *Log, UINT64 Block) {
  UINT32 Low = 0;
  UINT32 High = Log->TagCount;
  while (Low < High) {
    UINT32 Middle = Low + (High - Low) / 2;
    if (Log->Tags[Middle].Block < Block) {
      Low = Middle + 1;
    } else {
      High = Middle;
    }
  }
  return Low < Log->TagCount && Log->Tags[Low].Block == Block ? Low : Log->TagCount;
}

// TRUE when tid A comes at or after tid B, allowing for wrap-around.
static BOOLEAN ExtJournalTidAtOrAfter(UINT32 A, UINT32 B) {
  return (INT32)(A - B) >= 0;
}

// The second pass: every record of every committed revoke block marks the
// first tag of its block's group with the newest tid that revoked it.
// Returns EFI_SUCCESS or a media error.
static EFI_STATUS ExtJournalApplyRevokes(EXT_JOURNAL_LOG *Log) {
  UINT32 RecordBytes = (Log->Incompat & JBD2_FEATURE_INCOMPAT_64BIT) != 0 ? 8 : 4;
  for (UINT32 Index = 0; Index < Log->RevokeCount; Index++) {
    const EXT_JOURNAL_REVOKE *Revoke = &Log->Revokes[Index];
    UINT8 *Block = NULL;
    EFI_STATUS Status = ExtJournalReadBlock(Log, Revoke->LogBlock, 1, &Block);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    UINT32 Bytes = ExtJournalRevokeBytes(Log, Block);
    for (UINT32 Offset = JBD2_REVOKE_HEADER_SIZE; Offset + RecordBytes <= Bytes;
         Offset += RecordBytes) {
      UINT64 Revoked = ExtReadBe32(Block + Offset);
      if (RecordBytes == 8) {
        Revoked = (Revoked << 32) | ExtReadBe32(Block + Offset + 4);
      }
      UINT32 First = ExtJournalFindTag(Log, Revoked);
      if (First == Log->TagCount) {
        continue;
      }
      EXT_JOURNAL_TAG *Head = &Log->Tags[First];
      if (!Head->HasRevoke || ExtJournalTidAtOrAfter(Revoke->Tid, Head->Revoked)) {
        Head->Revoked = Revoke->Tid;
        Head->HasRevoke = TRUE;
      }
    }
  }
  return EFI_SUCCESS;
}

#define EXT_JOURNAL_NO_TAG 0xFFFFFFFFU

// TRUE when the data block of Tag matches the tag's checksum (always without
// checksums). Blocks is passed on to ExtJournalReadBlock. *Status receives a
// read failure, which also answers FALSE.
static BOOLEAN ExtJournalTagValid(EXT_JOURNAL_LOG *Log, const EXT_JOURNAL_TAG *Tag, UINT32 Blocks,
                                  EFI_STATUS *Status) {
  *Status = EFI_SUCCESS;
  if (!Log->Checksums) {
    return TRUE;
  }
  UINT8 *Data = NULL;
  *Status = ExtJournalReadBlock(Log, Tag->LogBlock, Blocks, &Data);
  if (EFI_ERROR(*Status)) {
    return FALSE;
  }
  UINT8 Sequence[4] = {(UINT8)(Tag->Tid >> 24), (UINT8)(Tag->Tid >> 16), (UINT8)(Tag->Tid >> 8),
                       (UINT8)Tag->Tid};
  UINT32 Crc = ExtCrc32c(Log->ChecksumSeed, Sequence, sizeof(Sequence));
  Crc = ExtCrc32c(Crc, Data, Log->BlockSize);
  if ((Log->Incompat & JBD2_FEATURE_INCOMPAT_CSUM_V3) != 0) {
    return Crc == Tag->Checksum;
  }
  return (Crc & 0xFFFF) == Tag->Checksum;
}

// The tag to replay for the volume block of the sorted tags at or before
// Index, starting the search at Index: the newest that no revoke with the
// same or a later tid cancels, or EXT_JOURNAL_NO_TAG.
static UINT32 ExtJournalNewestLive(const EXT_JOURNAL_LOG *Log, UINT32 Index) {
  if (Index == EXT_JOURNAL_NO_TAG) {
    return EXT_JOURNAL_NO_TAG;
  }
  UINT32 First = Index;
  while (First > 0 && Log->Tags[First - 1].Block == Log->Tags[Index].Block) {
    First--;
  }
  const EXT_JOURNAL_TAG *Head = &Log->Tags[First];
  // Tags of a block come in log order, so tids only grow: once one is
  // revoked, every older one is too.
  if (Head->HasRevoke && ExtJournalTidAtOrAfter(Head->Revoked, Log->Tags[Index].Tid)) {
    return EXT_JOURNAL_NO_TAG;
  }
  return Index;
}

// Checks the data of every picked tag, in log order so that neighbouring
// blocks come in one read; a tag that fails gives way to the next older live
// tag of its block. Picks holds one tag index (or EXT_JOURNAL_NO_TAG) per
// group. Returns EFI_SUCCESS, EFI_OUT_OF_RESOURCES or a media error.
static EFI_STATUS ExtJournalCheckPicks(EXT_JOURNAL_LOG *Log, UINT32 *Picks, UINT32 Groups) {
  UINT32 *ByOrder = NULL;
  EFI_STATUS Status = gExtBootServices->AllocatePool(
      EfiBootServicesData, (UINTN)Log->TagCount * sizeof(UINT32), (VOID **)&ByOrder);
  if (EFI_ERROR(Status) || ByOrder == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  ExtSetMem(ByOrder, 0xFF, (UINTN)Log->TagCount * sizeof(UINT32));
  for (UINT32 Group = 0; Group < Groups; Group++) {
    if (Picks[Group] != EXT_JOURNAL_NO_TAG) {
      ByOrder[Log->Tags[Picks[Group]].Order] = Group;
    }
  }

  Status = EFI_SUCCESS;
  for (UINT32 Order = 0; Order < Log->TagCount && !EFI_ERROR(Status); Order++) {
    UINT32 Group = ByOrder[Order];
    if (Group == EXT_JOURNAL_NO_TAG) {
      continue;
    }
    // Read up to the last picked block the window can take along.
    UINT32 LogBlock = Log->Tags[Picks[Group]].LogBlock;
    UINT32 Blocks = 1;
    for (UINT32 Later = Order + 1; Later < Log->TagCount && Later - Order < Log->WindowCapacity;
         Later++) {
      if (ByOrder[Later] != EXT_JOURNAL_NO_TAG) {
        UINT32 Distance = Log->Tags[Picks[ByOrder[Later]]].LogBlock - LogBlock;
        if (Distance >= Log->WindowCapacity) {
          break;
        }
        Blocks = Distance + 1;
      }
    }
    while (Picks[Group] != EXT_JOURNAL_NO_TAG &&
           !ExtJournalTagValid(Log, &Log->Tags[Picks[Group]], Blocks, &Status)) {
      if (ExtIsMediaError(Status)) {
        break;
      }
      Status = EFI_SUCCESS;
      UINT32 Index = Picks[Group];
      BOOLEAN Older = Index > 0 && Log->Tags[Index - 1].Block == Log->Tags[Index].Block;
      Picks[Group] = Older ? ExtJournalNewestLive(Log, Index - 1) : EXT_JOURNAL_NO_TAG;
      Blocks = 1;
    }
  }
  gExtBootServices->FreePool(ByOrder);
  return Status;
}

// The third pass: for each volume block, the newest tag that no later revoke
// cancels and whose data passes its checksum gives the block's entry in a new
// map, in block order. Blocks outside the volume are left out. Returns
// EFI_SUCCESS, EFI_OUT_OF_RESOURCES or a media error.
static EFI_STATUS ExtJournalBuildMap(EXT_JOURNAL_LOG *Log, EXT_JOURNAL_BLOCK **MapOut,
                                     UINT32 *CountOut) {
  *MapOut = NULL;
  *CountOut = 0;
  UINT32 Groups = 0;
  for (UINT32 Index = 0; Index < Log->TagCount; Index++) {
    if (Index == 0 || Log->Tags[Index].Block != Log->Tags[Index - 1].Block) {
      Groups++;
    }
  }
  if (Groups == 0) {
    return EFI_SUCCESS;
  }
  UINT32 *Picks = NULL;
  EFI_STATUS Status = gExtBootServices->AllocatePool(
      EfiBootServicesData, (UINTN)Groups * sizeof(UINT32), (VOID **)&Picks);
  if (EFI_ERROR(Status) || Picks == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT64 BlockCount = ExtVolumeBlockCount(Log->Volume);
  UINT32 Group = 0;
  for (UINT32 Index = 0; Index < Log->TagCount; Index++) {
    UINT64 Block = Log->Tags[Index].Block;
    if (Index + 1 == Log->TagCount || Log->Tags[Index + 1].Block != Block) {
      Picks[Group++] = Block < BlockCount ? ExtJournalNewestLive(Log, Index) : EXT_JOURNAL_NO_TAG;
    }
  }
  if (Log->Checksums) {
    Status = ExtJournalCheckPicks(Log, Picks, Groups);
    if (EFI_ERROR(Status)) {
      gExtBootServices->FreePool(Picks);
      return Status;
    }
  }

  UINT32 Count = 0;
  for (Group = 0; Group < Groups; Group++) {
    Count += Picks[Group] != EXT_JOURNAL_NO_TAG ? 1 : 0;
  }
  EXT_JOURNAL_BLOCK *Map = NULL;
  if (Count != 0) {
    Status = gExtBootServices->AllocatePool(
        EfiBootServicesData, (UINTN)Count * sizeof(EXT_JOURNAL_BLOCK), (VOID **)&Map);
    if (EFI_ERROR(Status) || Map == NULL) {
      gExtBootServices->FreePool(Picks);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  UINT32 Entry = 0;
  for (Group = 0; Group < Groups; Group++) {
    if (Picks[Group] == EXT_JOURNAL_NO_TAG) {
      continue;
    }
    const EXT_JOURNAL_TAG *Tag = &Log->Tags[Picks[Group]];
    Map[Entry].Block = Tag->Block;
    Map[Entry].Copy = ExtJournalDiskBlock(Log, Tag->LogBlock);
    Map[Entry].Escaped = (Tag->Flags & JBD2_FLAG_ESCAPE) != 0;
    Map[Entry].Data = NULL;
    Entry++;
  }
  gExtBootServices->FreePool(Picks);
  *MapOut = Map;
  *CountOut = Count;
  return EFI_SUCCESS;
}

// Empties the block cache and the read-ahead windows: what they hold was read
// before the map existed.
static VOID ExtJournalForgetCache(EXT_VOLUME *Volume) {
  ExtCacheEmpty(Volume);
  ExtDropReadWindows(Volume);
}

// Reads the superblock again through the map into the volume's copy. FALSE,
// with the copy unchanged, when the journal's copy is not a superblock of
// this volume's block size or cannot be read.
static BOOLEAN ExtJournalRefreshSuperblock(EXT_VOLUME *Volume) {
  UINT8 Copy[EXT_SUPERBLOCK_COPY_SIZE];
  EFI_STATUS Status = ExtJournalRead(Volume, EXT_SUPERBLOCK_OFFSET, sizeof(Copy), Copy);
  if (EFI_ERROR(Status) || ExtReadLe16(Copy + EXT_S_MAGIC) != EXT_SUPER_MAGIC ||
      ExtReadLe32(Copy + EXT_S_LOG_BLOCK_SIZE) !=
          ExtReadLe32(Volume->Superblock + EXT_S_LOG_BLOCK_SIZE) ||
      ExtReadLe32(Copy + EXT_S_BLOCKS_COUNT) == 0 || ExtReadLe32(Copy + EXT_S_INODES_COUNT) == 0) {
    return FALSE;
  }
  gExtBootServices->CopyMem(Volume->Superblock, Copy, sizeof(Copy));
  return TRUE;
}

// Records that the journal could not be replayed, and why.
static EFI_STATUS ExtJournalNotReplayed(EXT_VOLUME *Volume, const CHAR8 *Reason) {
  Volume->Journal.State = EXT_JOURNAL_NOT_REPLAYED;
  Volume->Journal.Reason = Reason;
  return EFI_SUCCESS;
}

// Scans the internal journal and installs the map it gives. EFI_SUCCESS with
// the state recorded (replayed, or not replayed and why), or a media error.
static EFI_STATUS ExtJournalReplay(EXT_VOLUME *Volume) {
  EXT_JOURNAL_LOG Log;
  const CHAR8 *Reason = NULL;
  EFI_STATUS Status = ExtJournalOpenLog(Volume, &Log, &Reason);
  if (!EFI_ERROR(Status)) {
    Status = ExtJournalScan(&Log);
  }
  if (!EFI_ERROR(Status)) {
    ExtSortItems(Log.Tags, Log.TagCount, sizeof(EXT_JOURNAL_TAG), ExtJournalTagBefore);
    Status = ExtJournalApplyRevokes(&Log);
  }
  EXT_JOURNAL_BLOCK *Map = NULL;
  UINT32 Count = 0;
  if (!EFI_ERROR(Status)) {
    Status = ExtJournalBuildMap(&Log, &Map, &Count);
  }
  if (Log.Abandoned != NULL) {
    Reason = Log.Abandoned;
  }
  UINT32 Transactions = Log.Transactions;
  BOOLEAN FastCommit = (Log.Incompat & JBD2_FEATURE_INCOMPAT_FAST_COMMIT) != 0;
  if (EFI_ERROR(Status)) {
    ExtJournalCloseLog(&Log);
  }
  if (ExtIsMediaError(Status)) {
    return Status;
  }
  if (Status == EFI_OUT_OF_RESOURCES) {
    return ExtJournalNotReplayed(Volume, "not enough memory");
  }
  if (EFI_ERROR(Status)) {
    return ExtJournalNotReplayed(Volume, Reason != NULL ? Reason : "the journal cannot be read");
  }

  Volume->Journal.Map = Map;
  Volume->Journal.MapCount = Count;
  ExtJournalForgetCache(Volume);
  if (!ExtJournalRefreshSuperblock(Volume)) {
    ExtJournalCloseLog(&Log);
    gExtBootServices->FreePool(Map);
    Volume->Journal.Map = NULL;
    Volume->Journal.MapCount = 0;
    ExtJournalForgetCache(Volume);
    return ExtJournalNotReplayed(Volume, "the journal's copy of the superblock is damaged");
  }
  Volume->Journal.State = EXT_JOURNAL_REPLAYED;
  Volume->Journal.Transactions = Transactions;
  Status = FastCommit ? ExtJournalReplayFastCommits(Volume, &Log) : EFI_SUCCESS;
  ExtJournalCloseLog(&Log);
  return Status;
}

// Brings the volume's view in line with its journal, after a probe has read
// the home superblock. On the medium the map was built for, only the
// superblock is read again through it. Otherwise the old map goes, and when
// the volume needs recovery its internal journal is replayed in memory; a
// journal that cannot be used is recorded and the volume is read as it lies
// on the disk. A clean volume reads nothing. EFI_SUCCESS, or a media error
// met while reading the journal.
EFI_STATUS ExtJournalMount(EXT_VOLUME *Volume) {
  EXT_JOURNAL *Journal = &Volume->Journal;
  if (Journal->Checked && Journal->MediaId == Volume->MediaId) {
    if (Journal->MapCount != 0 && !ExtJournalRefreshSuperblock(Volume)) {
      ExtJournalRelease(Volume);
      ExtJournalForgetCache(Volume);
      Journal->Checked = TRUE;
      Journal->MediaId = Volume->MediaId;
      return ExtJournalNotReplayed(Volume, "the journal's copy of the superblock is damaged");
    }
    return EFI_SUCCESS;
  }

  ExtJournalRelease(Volume);
  ExtJournalForgetCache(Volume);
  Journal->Checked = TRUE;
  Journal->MediaId = Volume->MediaId;
  const UINT8 *Super = Volume->Superblock;
  if ((ExtReadLe32(Super + EXT_S_FEATURE_INCOMPAT) & EXT_FEATURE_INCOMPAT_RECOVER) == 0) {
    Journal->State = EXT_JOURNAL_CLEAN;
    return EFI_SUCCESS;
  }
  if ((ExtReadLe32(Super + EXT_S_FEATURE_COMPAT) & EXT_FEATURE_COMPAT_HAS_JOURNAL) == 0) {
    return ExtJournalNotReplayed(Volume, "the volume has no journal");
  }
  if (ExtReadLe32(Super + EXT_S_JOURNAL_INUM) == 0) {
    return ExtJournalNotReplayed(Volume, "the journal is external (on another device)");
  }
  EFI_STATUS Status = ExtJournalReplay(Volume);
  if (EFI_ERROR(Status)) {
    ExtJournalRelease(Volume);
    ExtJournalForgetCache(Volume);
  }
  return Status;
}
