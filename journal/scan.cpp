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
// at a block with the wrong magic or tid, an unknown type, a bad checksum, a
// revoke count past its block, a descriptor whose blocks run past s_maxlen
// visited blocks, or a block that cannot be read. Returns EFI_SUCCESS, a
// media error, or EFI_OUT_OF_RESOURCES.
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
        break;
      }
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
    } else if (Type == JBD2_REVOKE_BLOCK) {
      if ((Log->Checksums && !ExtJournalTailValid(Log, Block)) ||
          ExtJournalRevokeBytes(Log, Block) == 0) {
        break;
      }
      Status = ExtJournalGrow((VOID **)&Log->Revokes, &Log->RevokeCapacity, Log->RevokeCount,
                              sizeof(EXT_JOURNAL_REVOKE));
      if (EFI_ERROR(Status)) {
        return Status;
      }
      Log->Revokes[Log->RevokeCount].LogBlock = LogBlock;
      Log->Revokes[Log->RevokeCount].Tid = Tid;
      Log->RevokeCount++;
    } else if (Type == JBD2_COMMIT_BLOCK) {
      if (Log->Checksums && !ExtJournalCommitValid(Log, Block)) {
        break;
      }
      Log->Transactions++;
      CommittedTags = Log->TagCount;
      CommittedRevokes = Log->RevokeCount;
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
