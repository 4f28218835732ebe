// Disk reads: metadata through a small LRU cache of whole blocks, file data
// straight into the caller's buffer. A media error invalidates the volume.
#include "ext_records.h"

static VOID ExtMoveToTail(EXT_LIST *List, EXT_LINK *Link) {
  ExtListUnlink(List, Link);
  ExtListAppend(List, Link);
}

// One ReadDisk with the volume's MediaId, from the blocks' home locations. A
// read the medium refuses because it runs past its end means the volume
// names places it does not have: EFI_VOLUME_CORRUPTED.
EFI_STATUS ExtReadHome(EXT_VOLUME *Volume, UINT64 Offset, UINT64 Length, VOID *Buffer) {
  EFI_STATUS Status =
      Volume->DiskIo->ReadDisk(Volume->DiskIo, Volume->MediaId, Offset, (UINTN)Length, Buffer);
  if (Status == EFI_INVALID_PARAMETER) {
    EFI_BLOCK_IO_MEDIA *Media = Volume->BlockIo->Media;
    UINT64 MediumBytes = (Media->LastBlock + 1) * Media->BlockSize;
    if (Offset > MediumBytes || Length > MediumBytes - Offset) {
      Status = EFI_VOLUME_CORRUPTED;
    }
  }
  return Status;
}

// Every read of the volume: through the journal overlay when the journal holds
// blocks, otherwise one ReadDisk. Statuses as ExtReadHome.
static EFI_STATUS ExtReadMedium(EXT_VOLUME *Volume, UINT64 Offset, UINT64 Length, VOID *Buffer) {
  if (Volume->Journal.MapCount != 0) {
    return ExtJournalRead(Volume, Offset, Length, Buffer);
  }
  return ExtReadHome(Volume, Offset, Length, Buffer);
}

// Finds the buffer of Class holding Offset, most recently used first. On a hit
// it sets Data, Available (at most Length) and Header, marks the buffer most
// recently used and answers TRUE; on a miss FALSE with nothing set.
BOOLEAN ExtCacheLookup(EXT_VOLUME *Volume, UINT32 Class, UINT64 Offset, UINT32 Length,
                       UINT8 **Data, UINT32 *Available, EXT_CACHE_BUFFER **Header) {
  for (EXT_LINK *Link = Volume->CacheBuffers.Last; Link != NULL; Link = Link->Prev) {
    EXT_CACHE_BUFFER *Buffer = ExtCacheBufferFromLink(Link);
    if (Buffer->Class != Class || Offset < Buffer->StartOffset || Offset >= Buffer->EndOffset) {
      continue;
    }
    UINT64 InBuffer = Buffer->EndOffset - Offset;
    *Data = Buffer->Data + (Offset - Buffer->StartOffset);
    *Available = InBuffer < Length ? (UINT32)InBuffer : Length;
    ExtMoveToTail(&Volume->CacheBuffers, Link);
    *Header = Buffer;
    return TRUE;
  }
  return FALSE;
}

// Makes sure the block holding Offset is in a buffer of Class, reading it
// into the least recently used buffer of that class on a miss. Returns the
// read's status on failure: a media error has then invalidated the volume,
// and any other error leaves the victim empty.
EFI_STATUS ExtCacheFill(EXT_VOLUME *Volume, UINT64 Offset, UINT32 Length, UINT8 **Data,
                        UINT32 *Available, EXT_CACHE_BUFFER **Header, UINT32 Class) {
  if (ExtCacheLookup(Volume, Class, Offset, Length, Data, Available, Header)) {
    return EFI_SUCCESS;
  }

  EXT_CACHE_BUFFER *Victim = NULL;
  for (EXT_LINK *Link = Volume->CacheBuffers.First; Link != NULL; Link = Link->Next) {
    if (ExtCacheBufferFromLink(Link)->Class == Class) {
      Victim = ExtCacheBufferFromLink(Link);
      break;
    }
  }
  if (Victim == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  UINT64 Aligned = Offset - Offset % Volume->BlockSize;
  EFI_STATUS Status = ExtReadMedium(Volume, Aligned, Volume->BlockSize, Victim->Data);
  if (EFI_ERROR(Status)) {
    if (ExtIsMediaError(Status)) {
      ExtInvalidateVolume(Volume, Status);
    } else {
      // The failed read may have overwritten the buffer: it holds no block now.
      Victim->StartOffset = 0;
      Victim->EndOffset = 0;
    }
    return Status;
  }

  Victim->StartOffset = Aligned;
  Victim->EndOffset = Aligned + Volume->BlockSize;
  Victim->Class = Class;
  ExtMoveToTail(&Volume->CacheBuffers, &Victim->Link);
  ExtCacheLookup(Volume, Class, Offset, Length, Data, Available, Header);
  return EFI_SUCCESS;
}

// Reads Length bytes at byte Offset of the partition into Buffer: class 3
// with one direct ReadDisk, classes 1 and 2 through their cache buffers.
// Returns the read's status (EFI_VOLUME_CORRUPTED for a read past the end of
// the medium); EFI_MEDIA_CHANGED or EFI_NO_MEDIA invalidate the volume first. EFI_INVALID_PARAMETER for an unknown class or a cached read
// of 4 GiB or more.
EFI_STATUS ExtReadDisk(EXT_VOLUME *Volume, VOID *Buffer, UINT64 Offset, UINT64 Length,
                       UINT32 Class) {
  EFI_STATUS Status = EFI_SUCCESS;
  if (Class == EXT_CACHE_CLASS_DIRECT) {
    Status = ExtReadMedium(Volume, Offset, Length, Buffer);
    if (EFI_ERROR(Status) && ExtIsMediaError(Status)) {
      ExtInvalidateVolume(Volume, Status);
    }
    return Status;
  }
  if ((Class != EXT_CACHE_CLASS_METADATA && Class != EXT_CACHE_CLASS_SPARE) ||
      Length > 0xFFFFFFFFULL) {
    return EFI_INVALID_PARAMETER;
  }

  UINT8 *Destination = (UINT8 *)Buffer;
  while (Length != 0) {
    UINT8 *Data = NULL;
    UINT32 Available = 0;
    EXT_CACHE_BUFFER *Header = NULL;
    // ExtCacheFill has already invalidated the volume on a media error.
    Status = ExtCacheFill(Volume, Offset, (UINT32)Length, &Data, &Available, &Header, Class);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    gExtBootServices->CopyMem(Destination, Data, Available);
    Destination += Available;
    Offset += Available;
    Length -= Available;
  }
  return EFI_SUCCESS;
}
