// The block cache's memory: an arena of whole-block buffers sized for the
// volume's block size, and the scratch buffer.
#include "cache/cache.h"

// Allocates the cache arena for the current BlockSize: the metadata buffers
// back to back, the batch buffer, their headers (appended to CacheBuffers in
// order) and the hash buckets, one or two per buffer. EFI_OUT_OF_RESOURCES
// when the arena is not had.
static EFI_STATUS ExtBuildCacheArena(EXT_VOLUME *Volume) {
  UINT32 Count = Volume->Class1CacheBytes / Volume->BlockSize;
  UINT32 Buckets = 1;
  while (Buckets < Count) {
    Buckets *= 2;
  }
  UINTN BufferBytes = (UINTN)Count * Volume->BlockSize + EXT_CACHE_BATCH_BYTES;
  UINTN HeaderBytes = (UINTN)Count * sizeof(EXT_CACHE_BUFFER);
  UINT8 *Arena = NULL;
  EFI_STATUS Status = gExtBootServices->AllocatePool(
      EfiBootServicesData, BufferBytes + HeaderBytes + Buckets * sizeof(EXT_CACHE_BUFFER *),
      (VOID **)&Arena);
  if (EFI_ERROR(Status) || Arena == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Volume->CacheArena = Arena;
  Volume->CacheBatch = Arena + (UINTN)Count * Volume->BlockSize;
  EXT_CACHE_BUFFER *Headers = (EXT_CACHE_BUFFER *)(Arena + BufferBytes);
  for (UINT32 Index = 0; Index < Count; Index++) {
    EXT_CACHE_BUFFER *Header = &Headers[Index];
    Header->StartOffset = 0;
    Header->EndOffset = 0;
    Header->Data = Arena + (UINTN)Index * Volume->BlockSize;
    Header->Class = EXT_CACHE_CLASS_METADATA;
    Header->HashNext = NULL;
    Header->Verified = FALSE;
    ExtListAppend(&Volume->CacheBuffers, &Header->Link);
  }
  Volume->CacheBuckets = (EXT_CACHE_BUFFER **)(Arena + BufferBytes + HeaderBytes);
  Volume->CacheBucketCount = Buckets;
  ExtSetMem(Volume->CacheBuckets, 0, Buckets * sizeof(EXT_CACHE_BUFFER *));
  return EFI_SUCCESS;
}

// Sizes the scratch buffer (2 x BlockSize, at least 4096 bytes) and the cache
// arena for the volume's current BlockSize, giving back any older ones first,
// so that no buffer is ever smaller than a block. EFI_OUT_OF_RESOURCES when
// either is not had; the volume then holds neither.
EFI_STATUS ExtSizeVolumeBuffers(EXT_VOLUME *Volume) {
  if (Volume->ScratchBuffer != NULL) {
    ExtPoolFree(Volume, Volume->ScratchBuffer);
    Volume->ScratchBuffer = NULL;
  }
  if (Volume->CacheArena != NULL) {
    gExtBootServices->FreePool(Volume->CacheArena);
    Volume->CacheArena = NULL;
  }
  ExtSetMem(&Volume->CacheBuffers, 0, sizeof(Volume->CacheBuffers));
  Volume->CacheBuckets = NULL;
  Volume->CacheBucketCount = 0;
  Volume->CacheBatch = NULL;
  Volume->CacheBlockSize = 0;

  UINT32 ScratchBytes = 2 * Volume->BlockSize > 4096 ? 2 * Volume->BlockSize : 4096;
  UINT8 *Scratch = NULL;
  EFI_STATUS Status = ExtPoolAllocate(Volume, ScratchBytes, (VOID **)&Scratch, FALSE);
  if (EFI_ERROR(Status)) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = ExtBuildCacheArena(Volume);
  if (EFI_ERROR(Status)) {
    ExtPoolFree(Volume, Scratch);
    return EFI_OUT_OF_RESOURCES;
  }
  Volume->ScratchBuffer = Scratch;
  Volume->CacheBlockSize = Volume->BlockSize;
  return EFI_SUCCESS;
}
