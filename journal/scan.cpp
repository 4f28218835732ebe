// The first pass over the log: from s_start, transaction by transaction,
// collecting the tags and revoke blocks of every committed transaction.
#include "journal/journal.h"

// The log block after LogBlock: the log area wraps from its end to s_first.
static UINT32 ExtJournalNext(const EXT_JOURNAL_LOG *Log, UINT32 LogBlock) {
  return LogBlock + 1 >= Log->Last ? Log->First : LogBlock + 1;
}

// TRUE when the checksum in the last four bytes of a descriptor or revoke
// block matches the block.
static BOOLEAN ExtJournalTailValid(const EXT_JOURNAL_LOG *Log, const UINT8 *Block) {
  UINT8 Zero[JBD2_TAIL_SIZE] = {0, 0, 0, 0};
  UINT32 Tail = Log->BlockSize - JBD2_TAIL_SIZE;
  UINT32 Crc = ExtCrc32c(Log->ChecksumSeed, Block, Tail);
  Crc = ExtCrc32c(Crc, Zero, sizeof(Zero));
  return Crc == ExtReadBe32(Block + Tail);
}

// TRUE when a commit block's h_chksum[0] matches the block.
static BOOLEAN ExtJournalCommitValid(const EXT_JOURNAL_LOG *Log, const UINT8 *Block) {
  UINT8 Zero[4] = {0, 0, 0, 0};
  UINT32 Crc = ExtCrc32c(Log->ChecksumSeed, Block, JBD2_H_CHKSUM);
  Crc = ExtCrc32c(Crc, Zero, sizeof(Zero));
  Crc = ExtCrc32c(Crc, Block + JBD2_H_CHKSUM + 4, Log->BlockSize - JBD2_H_CHKSUM - 4);
  return Crc == ExtReadBe32(Block + JBD2_H_CHKSUM);
}

// CRC-32 with the polynomial 0x04C11DB7, most significant bit first, no final
// inversion: the old per-transaction checksum of commit blocks.
static UINT32 ExtCrc32Be(UINT32 Crc, const UINT8 *Data, UINT32 Length) {
  static UINT32 Table[256];
  static BOOLEAN Ready = FALSE;
  if (!Ready) {
    for (UINT32 Byte = 0; Byte < 256; Byte++) {
      UINT32 Value = Byte << 24;
      for (UINT32 Bit = 0; Bit < 8; Bit++) {
        Value = (Value & 0x80000000U) != 0 ? (Value << 1) ^ 0x04C11DB7U : Value << 1;
      }
      Table[Byte] = Value;
    }
    Ready = TRUE;
  }
  for (UINT32 Index = 0; Index < Length; Index++) {
    Crc = (Crc << 8) ^ Table[(Crc >> 24) ^ Data[Index]];
  }
  return Crc;
}

// Adds the data blocks of the tags from First on (those one descriptor named)
// to the old-style checksum *Sum, as they lie in the log. A read's status.
static EFI_STATUS ExtJournalSumData(EXT_JOURNAL_LOG *Log, UINT32 First, UINT32 *Sum) {
  for (UINT32 Index = First; Index < Log->TagCount; Index++) {
    UINT8 *Data = NULL;
    EFI_STATUS Status = ExtJournalReadBlock(Log, Log->Tags[Index].LogBlock, Log->WindowCapacity,
                                            &Data);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    *Sum = ExtCrc32Be(*Sum, Data, Log->BlockSize);
  }
  return EFI_SUCCESS;
}

// TRUE when a commit block's old-style checksum matches Sum, or is unused
// (type, size and value all zero).
static BOOLEAN ExtJournalOldCommitValid(const UINT8 *Block, UINT32 Sum) {
  UINT8 Type = Block[JBD2_H_CHKSUM_TYPE];
  UINT8 Size = Block[JBD2_H_CHKSUM_SIZE];
  UINT32 Found = ExtReadBe32(Block + JBD2_H_CHKSUM);
  return (Type == JBD2_CRC32_CHKSUM && Size == JBD2_CRC32_CHKSUM_SIZE && Found == Sum) ||
         (Type == 0 && Size == 0 && Found == 0);
}

static UINT64 ExtJournalCommitTime(const UINT8 *Block) {
  return ((UINT64)ExtReadBe32(Block + JBD2_H_COMMIT_SEC) << 32) |
         ExtReadBe32(Block + JBD2_H_COMMIT_SEC + 4);
}

// Reads the descriptor tag at Tag (volume block, flags, checksum) into Out.
static VOID ExtJournalReadTag(const EXT_JOURNAL_LOG *Log, const UINT8 *Tag, EXT_JOURNAL_TAG *Out) {
  ExtSetMem(Out, 0, sizeof(*Out));
  Out->Block = ExtReadBe32(Tag + JBD2_TAG_BLOCKNR);
  if ((Log->Incompat & JBD2_FEATURE_INCOMPAT_64BIT) != 0) {
    Out->Block |= (UINT64)ExtReadBe32(Tag + JBD2_TAG_BLOCKNR_HIGH) << 32;
  }
  if ((Log->Incompat & JBD2_FEATURE_INCOMPAT_CSUM_V3) != 0) {
    Out->Flags = (UINT16)ExtReadBe32(Tag + JBD2_TAG3_FLAGS);
    Out->Checksum = ExtReadBe32(Tag + JBD2_TAG3_CHECKSUM);
  } else {
    Out->Flags = ExtReadBe16(Tag + JBD2_TAG_FLAGS);
    Out->Checksum = ExtReadBe16(Tag + JBD2_TAG_CHECKSUM);
  }
}

// Bytes of a revoke block that hold records (head included) when its r_count
// is sound, else 0.
UINT32 ExtJournalRevokeBytes(const EXT_JOURNAL_LOG *Log, const UINT8 *Block) {
  UINT32 Count = ExtReadBe32(Block + JBD2_R_COUNT);
  UINT32 Usable = Log->BlockSize - (Log->Checksums ? JBD2_TAIL_SIZE : 0);
  return Count >= JBD2_REVOKE_HEADER_SIZE && Count <= Usable ? Count : 0;
}

// Walks the log from s_start expecting tid s_sequence, and keeps the tags and
// revoke blocks of the transactions whose commit block it meets. The log ends
// at a block with the wrong magic or tid, an unknown type, a commit whose
// checksum fails (the old per-transaction CRC-32 too), a descriptor whose
// blocks run past s_maxlen visited blocks, or a block that cannot be read.
// A descriptor or revoke block that fails its checksum abandons the whole
// replay once a commit newer than the one before closes its transaction (an
// older commit is stale data, and ends the log); so does a revoke block whose
// count overruns it, once its transaction's commit is taken. Log->Abandoned
// then says why, and the answer is EFI_VOLUME_CORRUPTED. Otherwise EFI_SUCCESS, a media error, or
// EFI_OUT_OF_RESOURCES.
EFI_STATUS ExtJournalScan(EXT_JOURNAL_LOG *Log) {
  if (Log->Start == 0) {
    return EFI_SUCCESS;
  }
  UINT32 LogBlock = Log->Start;
  UINT32 Tid = Log->Sequence;
  UINT32 Visited = 0;
  UINT32 Order = 0;
  UINT32 CommittedTags = 0;
  UINT32 CommittedRevokes = 0;
  UINT32 TagsEnd = Log->BlockSize - (Log->Checksums ? JBD2_TAIL_SIZE : 0);
  BOOLEAN Ended = FALSE;
  // The old-style checksum of the transaction so far, the damage met in it
  // (a block that fails its checksum; a revoke count past its block, which
  // only counts once the transaction is taken), and the time of the last
  // commit taken.
  UINT32 Sum = 0xFFFFFFFFU;
  const CHAR8 *Damage = NULL;
  BOOLEAN Overrun = FALSE;
  UINT64 LastCommitTime = 0;

  while (!Ended && Visited < Log->MaxLen) {
    UINT8 *Block = NULL;
    EFI_STATUS Status = ExtJournalReadBlock(Log, LogBlock, Log->WindowCapacity, &Block);
    if (EFI_ERROR(Status)) {
      if (ExtIsMediaError(Status)) {
        return Status;
      }
      break;
    }
    Visited++;
    if (ExtReadBe32(Block + JBD2_H_MAGIC) != JBD2_MAGIC_NUMBER ||
        ExtReadBe32(Block + JBD2_H_SEQUENCE) != Tid) {
      break;
    }

    UINT32 Type = ExtReadBe32(Block + JBD2_H_BLOCKTYPE);
    if (Type == JBD2_DESCRIPTOR_BLOCK) {
      if (Log->Checksums && !ExtJournalTailValid(Log, Block)) {
        Damage = "a descriptor block of a committed transaction fails its checksum";
      }
      if (Log->OldChecksums) {
        Sum = ExtCrc32Be(Sum, Block, Log->BlockSize);
      }
      UINT32 FirstTag = Log->TagCount;
      for (UINT32 Offset = JBD2_HEADER_SIZE; Offset + Log->TagBytes <= TagsEnd;) {
        if (Visited >= Log->MaxLen) {
          Ended = TRUE;
          break;
        }
        Status = ExtJournalGrow((VOID **)&Log->Tags, &Log->TagCapacity, Log->TagCount,
                                sizeof(EXT_JOURNAL_TAG));
        if (EFI_ERROR(Status)) {
          return Status;
        }
        EXT_JOURNAL_TAG *Tag = &Log->Tags[Log->TagCount++];
        ExtJournalReadTag(Log, Block + Offset, Tag);
        LogBlock = ExtJournalNext(Log, LogBlock);
        Visited++;
        Tag->LogBlock = LogBlock;
        Tag->Tid = Tid;
        Tag->Order = Order++;
        Offset += Log->TagBytes;
        if ((Tag->Flags & JBD2_FLAG_SAME_UUID) == 0) {
          Offset += JBD2_UUID_SIZE;
        }
        if ((Tag->Flags & JBD2_FLAG_LAST_TAG) != 0) {
          break;
        }
      }
      // The descriptor's bytes are not used past this point: reading its
      // data blocks may move the window.
      if (Log->OldChecksums && !Ended) {
        Status = ExtJournalSumData(Log, FirstTag, &Sum);
        if (ExtIsMediaError(Status)) {
          return Status;
        }
        if (EFI_ERROR(Status)) {
          break;
        }
      }
    } else if (Type == JBD2_REVOKE_BLOCK) {
      UINT32 Count = ExtReadBe32(Block + JBD2_R_COUNT);
      if (Log->Checksums && !ExtJournalTailValid(Log, Block)) {
        Damage = "a revoke block of a committed transaction fails its checksum";
      }
      Overrun = Overrun || Count > Log->BlockSize - (Log->Checksums ? JBD2_TAIL_SIZE : 0);
      Status = ExtJournalGrow((VOID **)&Log->Revokes, &Log->RevokeCapacity, Log->RevokeCount,
                              sizeof(EXT_JOURNAL_REVOKE));
      if (EFI_ERROR(Status)) {
        return Status;
      }
      Log->Revokes[Log->RevokeCount].LogBlock = LogBlock;
      Log->Revokes[Log->RevokeCount].Tid = Tid;
      Log->RevokeCount++;
    } else if (Type == JBD2_COMMIT_BLOCK) {
      UINT64 CommitTime = ExtJournalCommitTime(Block);
      if (Damage != NULL) {
        if (CommitTime >= LastCommitTime) {
          Log->Abandoned = Damage;
          return EFI_VOLUME_CORRUPTED;
        }
        break;
      }
      if ((Log->OldChecksums && !ExtJournalOldCommitValid(Block, Sum)) ||
          (Log->Checksums && !ExtJournalCommitValid(Log, Block))) {
        break;
      }
      if (Overrun) {
        Log->Abandoned = "a revoke block of a committed transaction overruns its block";
        return EFI_VOLUME_CORRUPTED;
      }
      Log->Transactions++;
      CommittedTags = Log->TagCount;
      CommittedRevokes = Log->RevokeCount;
      LastCommitTime = CommitTime;
      Sum = 0xFFFFFFFFU;
      Tid++;
    } else {
      break;
    }
    LogBlock = ExtJournalNext(Log, LogBlock);
  }

  // The transaction the log ends in has no commit: none of it counts.
  Log->TagCount = CommittedTags;
  Log->RevokeCount = CommittedRevokes;
  return EFI_SUCCESS;
}
