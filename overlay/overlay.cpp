// The journal overlay: reads of the volume see the newest committed copy of
// every block the journal holds instead of its home location.
#include "overlay/overlay.h"

static const UINT8 mExtJournalMagicBytes[4] = {0xC0, 0x3B, 0x39, 0x98};

// Index of the first map entry whose block is Block or above (MapCount when
// there is none).
static UINT32 ExtJournalLowerBound(const EXT_JOURNAL *Journal, UINT64 Block) {
  UINT32 Low = 0;
  UINT32 High = Journal->MapCount;
  while (Low < High) {
    UINT32 Middle = Low + (High - Low) / 2;
    if (Journal->Map[Middle].Block < Block) {
      Low = Middle + 1;
    } else {
      High = Middle;
    }
  }
  return Low;
}

// Reads Length bytes at byte Offset of the volume into Buffer: stretches of
// unmapped blocks in one read each from their home, every mapped block's
// part from its copy in the journal, with escaped magic bytes restored, or
// from memory for a block the fast-commit replay changed.
// Returns the first failing read's status (the buffer is then partly
// written), else EFI_SUCCESS.
EFI_STATUS ExtJournalRead(EXT_VOLUME *Volume, UINT64 Offset, UINT64 Length, VOID *Buffer) {
  EXT_JOURNAL *Journal = &Volume->Journal;
  UINT64 BlockSize = Volume->BlockSize;
  if (Journal->MapCount == 0 || Length == 0 || Length > ~0ULL - Offset) {
    return ExtReadHome(Volume, Offset, Length, Buffer);
  }

  UINT8 *Destination = (UINT8 *)Buffer;
  UINT64 End = Offset + Length;
  UINT32 Index = ExtJournalLowerBound(Journal, Offset / BlockSize);
  while (Offset < End) {
    if (Index >= Journal->MapCount || Journal->Map[Index].Block >= (End - 1) / BlockSize + 1) {
      return ExtReadHome(Volume, Offset, End - Offset, Destination);
    }
    const EXT_JOURNAL_BLOCK *Entry = &Journal->Map[Index++];
    UINT64 BlockStart = Entry->Block * BlockSize;
    if (BlockStart > Offset) {
      EFI_STATUS Status = ExtReadHome(Volume, Offset, BlockStart - Offset, Destination);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      Destination += BlockStart - Offset;
      Offset = BlockStart;
    }
    UINT64 Within = Offset - BlockStart;
    UINT64 Piece = BlockSize - Within < End - Offset ? BlockSize - Within : End - Offset;
    if (Entry->Data != NULL) {
      gExtBootServices->CopyMem(Destination, Entry->Data + Within, (UINTN)Piece);
      Destination += Piece;
      Offset += Piece;
      continue;
    }
    EFI_STATUS Status = ExtReadHome(Volume, Entry->Copy * BlockSize + Within, Piece, Destination);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Entry->Escaped) {
      for (UINT64 Byte = Within; Byte < sizeof(mExtJournalMagicBytes) && Byte < Within + Piece;
           Byte++) {
        Destination[Byte - Within] = mExtJournalMagicBytes[Byte];
      }
    }
    Destination += Piece;
    Offset += Piece;
  }
  return EFI_SUCCESS;
}

// Frees the block map, with the blocks the fast-commit replay left in memory,
// and forgets the journal state, so that the next mount or OpenVolume reads
// the journal again.
VOID ExtJournalRelease(EXT_VOLUME *Volume) {
  if (Volume->Journal.Map != NULL) {
    for (UINT32 Index = 0; Index < Volume->Journal.MapCount; Index++) {
      if (Volume->Journal.Map[Index].Data != NULL) {
        gExtBootServices->FreePool(Volume->Journal.Map[Index].Data);
      }
    }
    gExtBootServices->FreePool(Volume->Journal.Map);
  }
  ExtSetMem(&Volume->Journal, 0, sizeof(Volume->Journal));
}

// Every read of the volume: through the journal overlay when the journal holds
// blocks, otherwise one ReadDisk. Statuses as ExtReadHome.
EFI_STATUS ExtReadMedium(EXT_VOLUME *Volume, UINT64 Offset, UINT64 Length, VOID *Buffer) {
  if (Volume->Journal.MapCount != 0) {
    return ExtJournalRead(Volume, Offset, Length, Buffer);
  }
  return ExtReadHome(Volume, Offset, Length, Buffer);
}
