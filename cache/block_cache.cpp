// Disk reads: metadata through an LRU cache of whole blocks that a hash of
// block numbers finds, file data straight into the caller's buffer. A media
// error is recorded as the volume's MediaFault, and later reads are refused
// with it until the volume is invalidated.
#include "cache/cache.h"

static VOID ExtMoveToTail(EXT_LIST *List, EXT_LINK *Link) {
  ExtListUnlink(List, Link);
  ExtListAppend(List, Link);
}

// Records the first media error met since the volume's state was built.
VOID ExtNoteMediaFault(EXT_VOLUME *Volume, EFI_STATUS Status) {
  if (ExtIsMediaError(Status) && !EFI_ERROR(Volume->MediaFault)) {
    Volume->MediaFault = Status;
  }
}

// One read of the volume through the overlay, refused with the media fault
// while one is recorded (the medium it would read is gone); a new media
// error is recorded. Statuses as ExtReadMedium.
static EFI_STATUS ExtReadThrough(EXT_VOLUME *Volume, UINT64 Offset, UINT64 Length, VOID *Buffer) {
  if (EFI_ERROR(Volume->MediaFault)) {
    return Volume->MediaFault;
  }
  EFI_STATUS Status = ExtReadMedium(Volume, Offset, Length, Buffer);
  ExtNoteMediaFault(Volume, Status);
  return Status;
}

static EXT_CACHE_BUFFER **ExtBucketOf(EXT_VOLUME *Volume, UINT64 Block) {
  return &Volume->CacheBuckets[Block & (Volume->CacheBucketCount - 1)];
}

// Takes a buffer that holds a block out of the hash and leaves it empty.
static VOID ExtCacheForget(EXT_VOLUME *Volume, EXT_CACHE_BUFFER *Buffer) {
  if (Buffer->EndOffset == 0) {
    return;
  }
  EXT_CACHE_BUFFER **Link = ExtBucketOf(Volume, Buffer->StartOffset / Volume->BlockSize);
  while (*Link != NULL && *Link != Buffer) {
    Link = &(*Link)->HashNext;
  }
  if (*Link == Buffer) {
    *Link = Buffer->HashNext;
  }
  Buffer->HashNext = NULL;
  Buffer->StartOffset = 0;
  Buffer->EndOffset = 0;
  Buffer->Verified = FALSE;
}

// Records that Buffer now holds the block at Aligned and makes it the most
// recently used.
static VOID ExtCacheKeep(EXT_VOLUME *Volume, EXT_CACHE_BUFFER *Buffer, UINT64 Aligned) {
  Buffer->StartOffset = Aligned;
  Buffer->EndOffset = Aligned + Volume->BlockSize;
  Buffer->Verified = FALSE;
  EXT_CACHE_BUFFER **Bucket = ExtBucketOf(Volume, Aligned / Volume->BlockSize);
  Buffer->HashNext = *Bucket;
  *Bucket = Buffer;
  ExtMoveToTail(&Volume->CacheBuffers, &Buffer->Link);
}

// Empties every buffer; the order of use stays. Called when the medium goes.
VOID ExtCacheEmpty(EXT_VOLUME *Volume) {
  for (EXT_LINK *Link = Volume->CacheBuffers.First; Link != NULL; Link = Link->Next) {
    EXT_CACHE_BUFFER *Buffer = ExtCacheBufferFromLink(Link);
    Buffer->StartOffset = 0;
    Buffer->EndOffset = 0;
    Buffer->HashNext = NULL;
    Buffer->Verified = FALSE;
  }
  for (UINT32 Index = 0; Index < Volume->CacheBucketCount; Index++) {
    Volume->CacheBuckets[Index] = NULL;
  }
}

// Finds the buffer holding Offset through the hash of block numbers. On a hit
// it sets Data, Available (at most Length) and Header, marks the buffer most
// recently used and answers TRUE; on a miss (or a class without buffers)
// FALSE with nothing set.
BOOLEAN ExtCacheLookup(EXT_VOLUME *Volume, UINT32 Class, UINT64 Offset, UINT32 Length,
                       UINT8 **Data, UINT32 *Available, EXT_CACHE_BUFFER **Header) {
  if (Class != EXT_CACHE_CLASS_METADATA || Volume->CacheBucketCount == 0) {
    return FALSE;
  }
  EXT_CACHE_BUFFER *Buffer = *ExtBucketOf(Volume, Offset / Volume->BlockSize);
  while (Buffer != NULL && (Offset < Buffer->StartOffset || Offset >= Buffer->EndOffset)) {
    Buffer = Buffer->HashNext;
  }
  if (Buffer == NULL) {
    return FALSE;
  }
  UINT64 InBuffer = Buffer->EndOffset - Offset;
  *Data = Buffer->Data + (Offset - Buffer->StartOffset);
  *Available = InBuffer < Length ? (UINT32)InBuffer : Length;
  ExtMoveToTail(&Volume->CacheBuffers, &Buffer->Link);
  *Header = Buffer;
  return TRUE;
}

// Makes sure the block holding Offset is in a buffer of Class, reading it
// into the least recently used buffer on a miss. Returns the read's status on
// failure (a media error is recorded as the volume's MediaFault); the victim
// is then left empty. EFI_INVALID_PARAMETER for a class without buffers.
EFI_STATUS ExtCacheFill(EXT_VOLUME *Volume, UINT64 Offset, UINT32 Length, UINT8 **Data,
                        UINT32 *Available, EXT_CACHE_BUFFER **Header, UINT32 Class) {
  if (ExtCacheLookup(Volume, Class, Offset, Length, Data, Available, Header)) {
    return EFI_SUCCESS;
  }
  if (Class != EXT_CACHE_CLASS_METADATA || Volume->CacheBuffers.First == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  EXT_CACHE_BUFFER *Victim = ExtCacheBufferFromLink(Volume->CacheBuffers.First);
  // The read overwrites the victim's bytes, whatever its outcome.
  ExtCacheForget(Volume, Victim);
  UINT64 Aligned = Offset - Offset % Volume->BlockSize;
  EFI_STATUS Status = ExtReadThrough(Volume, Aligned, Volume->BlockSize, Victim->Data);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ExtCacheKeep(Volume, Victim, Aligned);
  ExtCacheLookup(Volume, Class, Offset, Length, Data, Available, Header);
  return EFI_SUCCESS;
}

// Reads Count blocks from FirstBlock in one request (trimmed to the batch
// buffer) and keeps each one not cached yet in the least recently used
// buffer. Returns the read's status; a media error is recorded.
EFI_STATUS ExtCacheFillBlocks(EXT_VOLUME *Volume, UINT64 FirstBlock, UINT32 Count) {
  UINT32 BlockSize = Volume->BlockSize;
  UINT32 Most = EXT_CACHE_BATCH_BYTES / BlockSize;
  if (Volume->CacheBatch == NULL || Count == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (Count > Most) {
    Count = Most;
  }
  EFI_STATUS Status =
      ExtReadThrough(Volume, FirstBlock * BlockSize, (UINT64)Count * BlockSize, Volume->CacheBatch);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINT32 Index = 0; Index < Count; Index++) {
    ExtCacheKeepCopy(Volume, FirstBlock + Index, Volume->CacheBatch + (UINTN)Index * BlockSize);
  }
  return EFI_SUCCESS;
}

// Keeps a copy of Block, whose bytes a read elsewhere has put at Data, in the
// least recently used buffer, unless the block is cached already.
VOID ExtCacheKeepCopy(EXT_VOLUME *Volume, UINT64 Block, const UINT8 *Data) {
  UINT64 Aligned = Block * Volume->BlockSize;
  UINT8 *Cached = NULL;
  UINT32 Available = 0;
  EXT_CACHE_BUFFER *Header = NULL;
  if (Volume->CacheBuffers.First == NULL ||
      ExtCacheLookup(Volume, EXT_CACHE_CLASS_METADATA, Aligned, 1, &Cached, &Available, &Header)) {
    return;
  }
  EXT_CACHE_BUFFER *Victim = ExtCacheBufferFromLink(Volume->CacheBuffers.First);
  ExtCacheForget(Volume, Victim);
  gExtBootServices->CopyMem(Victim->Data, (VOID *)Data, Volume->BlockSize);
  ExtCacheKeep(Volume, Victim, Aligned);
}

// Reads Length bytes at byte Offset of the partition into Buffer: class 3
// with one direct ReadDisk, class 1 through the cache buffers. Returns the
// read's status (EFI_VOLUME_CORRUPTED for a read past the end of the medium);
// EFI_MEDIA_CHANGED or EFI_NO_MEDIA are recorded as the volume's MediaFault.
// EFI_INVALID_PARAMETER for another class or a cached read of 4 GiB or more.
EFI_STATUS ExtReadDisk(EXT_VOLUME *Volume, VOID *Buffer, UINT64 Offset, UINT64 Length,
                       UINT32 Class) {
  EFI_STATUS Status = EFI_SUCCESS;
  if (Class == EXT_CACHE_CLASS_DIRECT) {
    return ExtReadThrough(Volume, Offset, Length, Buffer);
  }
  if (Class != EXT_CACHE_CLASS_METADATA || Length > 0xFFFFFFFFULL) {
    return EFI_INVALID_PARAMETER;
  }

  UINT8 *Destination = (UINT8 *)Buffer;
  while (Length != 0) {
    UINT8 *Data = NULL;
    UINT32 Available = 0;
    EXT_CACHE_BUFFER *Header = NULL;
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
