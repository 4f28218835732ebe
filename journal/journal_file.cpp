// The journal file: its inode, its superblock, the runs that place its blocks
// on the disk, and a window of blocks read ahead while the log is scanned.
#include "journal/journal.h"

#define EXT_JOURNAL_WINDOW_BYTES 0x20000

// Grows an array of RecordSize-byte records so that one more than Count fits:
// to twice its capacity (at least 64 records). EFI_OUT_OF_RESOURCES, with the
// array unchanged, when the firmware has no room or the size overflows.
EFI_STATUS ExtJournalGrow(VOID **Array, UINT32 *Capacity, UINT32 Count, UINT32 RecordSize) {
  if (Count < *Capacity) {
    return EFI_SUCCESS;
  }
  UINT64 NewCapacity = *Capacity < 64 ? 64 : (UINT64)*Capacity * 2;
  if (NewCapacity > 0xFFFFFFFFULL || NewCapacity * RecordSize > 0xFFFFFFFFULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  VOID *Grown = NULL;
  EFI_STATUS Status = gExtBootServices->AllocatePool(
      EfiBootServicesData, (UINTN)(NewCapacity * RecordSize), &Grown);
  if (EFI_ERROR(Status) || Grown == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (*Array != NULL) {
    gExtBootServices->CopyMem(Grown, *Array, (UINTN)Count * RecordSize);
    gExtBootServices->FreePool(*Array);
  }
  *Array = Grown;
  *Capacity = (UINT32)NewCapacity;
  return EFI_SUCCESS;
}

// Index of the run holding journal block LogBlock, or RunCount.
static UINT32 ExtJournalFindRun(const EXT_JOURNAL_LOG *Log, UINT32 LogBlock) {
  UINT32 Low = 0;
  UINT32 High = Log->RunCount;
  while (Low < High) {
    UINT32 Middle = Low + (High - Low) / 2;
    const EXT_JOURNAL_RUN *Run = &Log->Runs[Middle];
    if (LogBlock < Run->Logical) {
      High = Middle;
    } else if (LogBlock >= Run->Logical + Run->Length) {
      Low = Middle + 1;
    } else {
      return Middle;
    }
  }
  return Log->RunCount;
}

// The disk block of journal block LogBlock (one the runs cover).
UINT64 ExtJournalDiskBlock(const EXT_JOURNAL_LOG *Log, UINT32 LogBlock) {
  const EXT_JOURNAL_RUN *Run = &Log->Runs[ExtJournalFindRun(Log, LogBlock)];
  return Run->Physical + (LogBlock - Run->Logical);
}

// Maps journal blocks [0, Blocks) of the file whose inode image is Inode into
// Log->Runs. EFI_VOLUME_CORRUPTED for a hole, a mapping's failure status, or
// EFI_OUT_OF_RESOURCES.
static EFI_STATUS ExtJournalMapFile(EXT_JOURNAL_LOG *Log, const UINT8 *Inode, UINT32 Blocks) {
  // The block-map and extent walkers read the inode through a node and a
  // handle; these stand-ins carry nothing else but the inode's number, which
  // seeds the checksums of its extent blocks.
  EXT_NODE Node;
  EXT_FILE_HANDLE Handle;
  ExtSetMem(&Node, 0, sizeof(Node));
  gExtBootServices->CopyMem(Node.Inode, (VOID *)Inode, EXT_INODE_IMAGE_SIZE);
  ExtWriteLe32(Node.DirEntryHead + EXT_DIRENT_INODE,
               ExtReadLe32(Log->Volume->Superblock + EXT_S_JOURNAL_INUM));
  Node.Volume = Log->Volume;
  ExtInitReader(&Node, &Handle);

  Log->RunCount = 0;
  UINT64 Logical = 0;
  while (Logical < Blocks) {
    UINT64 Start = 0;
    UINT64 Length = 0;
    EFI_STATUS Status = ExtMapRun(&Handle, Logical, Blocks - Logical, &Start, &Length);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Start == 0 || Length == 0) {
      return EFI_VOLUME_CORRUPTED;
    }
    EXT_JOURNAL_RUN *Last = Log->RunCount != 0 ? &Log->Runs[Log->RunCount - 1] : NULL;
    if (Last != NULL && Last->Physical + Last->Length == Start) {
      Last->Length += Length;
    } else {
      Status = ExtJournalGrow((VOID **)&Log->Runs, &Log->RunCapacity, Log->RunCount,
                              sizeof(EXT_JOURNAL_RUN));
      if (EFI_ERROR(Status)) {
        return Status;
      }
      Log->Runs[Log->RunCount].Logical = Logical;
      Log->Runs[Log->RunCount].Physical = Start;
      Log->Runs[Log->RunCount].Length = Length;
      Log->RunCount++;
    }
    Logical += Length;
  }
  return EFI_SUCCESS;
}

// Gives in *Data the BlockSize bytes of journal block LogBlock (below
// MaxLen), valid until the next call. Blocks (1 or more) says how many
// journal blocks from LogBlock on the caller is about to visit: as many of
// them as the window holds and lie next to it on the disk come in the same
// request. Returns the read's status.
EFI_STATUS ExtJournalReadBlock(EXT_JOURNAL_LOG *Log, UINT32 LogBlock, UINT32 Blocks,
                               UINT8 **Data) {
  if (LogBlock >= Log->WindowFirst && LogBlock - Log->WindowFirst < Log->WindowCount) {
    *Data = Log->Window + (UINTN)(LogBlock - Log->WindowFirst) * Log->BlockSize;
    return EFI_SUCCESS;
  }
  UINT32 RunIndex = ExtJournalFindRun(Log, LogBlock);
  if (RunIndex == Log->RunCount) {
    return EFI_VOLUME_CORRUPTED;
  }
  const EXT_JOURNAL_RUN *Run = &Log->Runs[RunIndex];
  UINT64 Count = Run->Logical + Run->Length - LogBlock;
  Count = Count < Log->WindowCapacity ? Count : Log->WindowCapacity;
  Count = Count < Blocks ? Count : Blocks;
  Count = Count != 0 ? Count : 1;
  Log->WindowCount = 0;
  UINT64 Disk = Run->Physical + (LogBlock - Run->Logical);
  EFI_STATUS Status = ExtReadHome(Log->Volume, Disk * Log->BlockSize, Count * Log->BlockSize,
                                  Log->Window);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Log->WindowFirst = LogBlock;
  Log->WindowCount = (UINT32)Count;
  *Data = Log->Window;
  return EFI_SUCCESS;
}

// Checks the journal superblock and takes the log's geometry from it.
// FALSE, with *Reason set, when it cannot be used.
static BOOLEAN ExtJournalReadGeometry(EXT_JOURNAL_LOG *Log, const UINT8 *Super, UINT32 FileBlocks,
                                      const CHAR8 **Reason) {
  UINT32 Type = ExtReadBe32(Super + JBD2_H_BLOCKTYPE);
  if (ExtReadBe32(Super + JBD2_H_MAGIC) != JBD2_MAGIC_NUMBER ||
      (Type != JBD2_SUPERBLOCK_V1 && Type != JBD2_SUPERBLOCK_V2)) {
    *Reason = "the journal superblock is damaged (bad magic or type)";
    return FALSE;
  }
  if (ExtReadBe32(Super + JBD2_S_BLOCKSIZE) != Log->BlockSize) {
    *Reason = "the journal block size differs from the volume's";
    return FALSE;
  }
  Log->MaxLen = ExtReadBe32(Super + JBD2_S_MAXLEN);
  Log->First = ExtReadBe32(Super + JBD2_S_FIRST);
  Log->Start = ExtReadBe32(Super + JBD2_S_START);
  Log->Sequence = ExtReadBe32(Super + JBD2_S_SEQUENCE);
  Log->Incompat = Type == JBD2_SUPERBLOCK_V2 ? ExtReadBe32(Super + JBD2_S_FEATURE_INCOMPAT) : 0;
  if ((Log->Incompat & ~(UINT32)JBD2_KNOWN_INCOMPAT_FEATURES) != 0) {
    *Reason = "the journal has features this driver does not know";
    return FALSE;
  }
  UINT32 Compat = Type == JBD2_SUPERBLOCK_V2 ? ExtReadBe32(Super + JBD2_S_FEATURE_COMPAT) : 0;
  Log->OldChecksums = (Compat & JBD2_FEATURE_COMPAT_CHECKSUM) != 0;
  Log->Checksums = (Log->Incompat & (JBD2_FEATURE_INCOMPAT_CSUM_V2 | JBD2_FEATURE_INCOMPAT_CSUM_V3)) != 0;
  if (Log->Checksums) {
    UINT8 Zero[4] = {0, 0, 0, 0};
    UINT32 Crc = ExtCrc32c(0xFFFFFFFFU, Super, JBD2_S_CHECKSUM);
    Crc = ExtCrc32c(Crc, Zero, sizeof(Zero));
    Crc = ExtCrc32c(Crc, Super + JBD2_S_CHECKSUM + 4, JBD2_SUPERBLOCK_SIZE - JBD2_S_CHECKSUM - 4);
    if (Super[JBD2_S_CHECKSUM_TYPE] != JBD2_CRC32C_CHKSUM ||
        Crc != ExtReadBe32(Super + JBD2_S_CHECKSUM)) {
      *Reason = "the journal superblock checksum does not match";
      return FALSE;
    }
    Log->ChecksumSeed = ExtCrc32c(0xFFFFFFFFU, Super + JBD2_S_UUID, JBD2_UUID_SIZE);
  }

  Log->Last = Log->MaxLen;
  if ((Log->Incompat & JBD2_FEATURE_INCOMPAT_FAST_COMMIT) != 0) {
    UINT32 FastCommit = ExtReadBe32(Super + JBD2_S_NUM_FC_BLKS);
    FastCommit = FastCommit != 0 ? FastCommit : JBD2_DEFAULT_FC_BLOCKS;
    Log->Last = FastCommit < Log->MaxLen ? Log->MaxLen - FastCommit : 0;
    if (Log->Last < JBD2_MIN_JOURNAL_BLOCKS) {
      *Reason = "the journal superblock is damaged (the fast-commit area leaves too short a log)";
      return FALSE;
    }
  }
  if (Log->MaxLen > FileBlocks || Log->First == 0 || Log->First >= Log->Last ||
      (Log->Start != 0 && (Log->Start < Log->First || Log->Start >= Log->Last))) {
    *Reason = "the journal superblock is damaged (bad geometry)";
    return FALSE;
  }

  if ((Log->Incompat & JBD2_FEATURE_INCOMPAT_CSUM_V3) != 0) {
    Log->TagBytes = JBD2_TAG3_SIZE;
  } else {
    Log->TagBytes = (Log->Incompat & JBD2_FEATURE_INCOMPAT_64BIT) != 0 ? JBD2_TAG_SIZE_64
                                                                       : JBD2_TAG_SIZE_32;
    if ((Log->Incompat & JBD2_FEATURE_INCOMPAT_CSUM_V2) != 0) {
      Log->TagBytes += JBD2_TAG_CSUM_V2_EXTRA;
    }
  }
  return TRUE;
}

// Opens the volume's internal journal: reads its inode, maps its first block
// and reads the journal superblock there, then maps the whole log and sets up
// the read-ahead window. EFI_SUCCESS; EFI_VOLUME_CORRUPTED with *Reason set
// when the journal cannot be used; EFI_OUT_OF_RESOURCES; or a media error.
// The log must be closed with ExtJournalCloseLog whatever the result.
EFI_STATUS ExtJournalOpenLog(EXT_VOLUME *Volume, EXT_JOURNAL_LOG *Log, const CHAR8 **Reason) {
  ExtSetMem(Log, 0, sizeof(*Log));
  Log->Volume = Volume;
  Log->BlockSize = Volume->BlockSize;
  *Reason = "the journal inode cannot be read";

  UINT8 Inode[EXT_INODE_IMAGE_SIZE];
  UINT32 InodeNumber = ExtReadLe32(Volume->Superblock + EXT_S_JOURNAL_INUM);
  EFI_STATUS Status = ExtReadInode(Volume, InodeNumber, Inode);
  if (EFI_ERROR(Status)) {
    return ExtIsMediaError(Status) ? Status : EFI_VOLUME_CORRUPTED;
  }
  UINT64 FileBlocks = ExtInodeSize(Inode) / Log->BlockSize;
  if ((ExtReadLe16(Inode + EXT_I_MODE) & EXT_S_IFMT) != EXT_S_IFREG || FileBlocks < 2) {
    return EFI_VOLUME_CORRUPTED;
  }
  if (FileBlocks > 0xFFFFFFFFULL) {
    FileBlocks = 0xFFFFFFFFULL;
  }

  Log->WindowCapacity = EXT_JOURNAL_WINDOW_BYTES / Log->BlockSize;
  if (Log->WindowCapacity == 0) {
    Log->WindowCapacity = 1;
  }
  Status = gExtBootServices->AllocatePool(
      EfiBootServicesData, (UINTN)Log->WindowCapacity * Log->BlockSize, (VOID **)&Log->Window);
  if (EFI_ERROR(Status) || Log->Window == NULL) {
    Log->Window = NULL;
    return EFI_OUT_OF_RESOURCES;
  }

  *Reason = "the journal file is not fully mapped";
  Status = ExtJournalMapFile(Log, Inode, 1);
  if (EFI_ERROR(Status)) {
    return ExtIsMediaError(Status) || Status == EFI_OUT_OF_RESOURCES ? Status
                                                                      : EFI_VOLUME_CORRUPTED;
  }
  UINT8 *Super = NULL;
  Status = ExtJournalReadBlock(Log, 0, 1, &Super);
  if (EFI_ERROR(Status)) {
    *Reason = "the journal superblock cannot be read";
    return ExtIsMediaError(Status) ? Status : EFI_VOLUME_CORRUPTED;
  }
  // A block shorter than the journal superblock cannot hold one.
  if (Log->BlockSize < JBD2_SUPERBLOCK_SIZE ||
      !ExtJournalReadGeometry(Log, Super, (UINT32)FileBlocks, Reason)) {
    return EFI_VOLUME_CORRUPTED;
  }
  Log->WindowCount = 0;

  *Reason = "the journal file is not fully mapped";
  Status = ExtJournalMapFile(Log, Inode, Log->MaxLen);
  if (EFI_ERROR(Status)) {
    return ExtIsMediaError(Status) || Status == EFI_OUT_OF_RESOURCES ? Status
                                                                      : EFI_VOLUME_CORRUPTED;
  }
  *Reason = NULL;
  return EFI_SUCCESS;
}

// Gives back everything the log holds.
VOID ExtJournalCloseLog(EXT_JOURNAL_LOG *Log) {
  VOID *Buffers[4] = {Log->Window, Log->Runs, Log->Tags, Log->Revokes};
  for (UINT32 Index = 0; Index < 4; Index++) {
    if (Buffers[Index] != NULL) {
      gExtBootServices->FreePool(Buffers[Index]);
    }
  }
  ExtSetMem(Log, 0, sizeof(*Log));
}
