// Recognising an ext volume and mounting it on a controller.
#include "ext_records.h"

#define EXT_SECTOR_BYTES 512

// A block count of the superblock: the low half, and on 64-bit volumes the
// high half too, so volumes past 2^32 blocks compare their real counts.
static UINT64 ExtSuperblockBlockCount(const UINT8 *Superblock, UINT32 LowOffset,
                                      UINT32 HighOffset) {
  UINT64 Count = ExtReadLe32(Superblock + LowOffset);
  if ((ExtReadLe32(Superblock + EXT_S_FEATURE_INCOMPAT) & EXT_FEATURE_INCOMPAT_64BIT) != 0) {
    Count |= (UINT64)ExtReadLe32(Superblock + HighOffset) << 32;
  }
  return Count;
}

// Reads the first sector and, unless MediaCheckOnly, the superblock. The first
// sector must be all zero, the superblock must carry the ext magic, pass four
// sanity rules and name no incompatible feature the driver cannot read (a
// revision-0 superblock has no feature fields to judge).
// EFI_OUT_OF_RESOURCES without a buffer (VolumeStatus untouched); otherwise
// the read's status or EFI_UNSUPPORTED, also stored in VolumeStatus.
EFI_STATUS ExtProbeVolume(EXT_VOLUME *Volume, BOOLEAN MediaCheckOnly) {
  UINT8 *Sector = NULL;
  EFI_STATUS Status = ExtPoolAllocate(Volume, EXT_SECTOR_BYTES, (VOID **)&Sector, FALSE);
  if (EFI_ERROR(Status)) {
    return EFI_OUT_OF_RESOURCES;
  }

  Status = Volume->DiskIo->ReadDisk(Volume->DiskIo, Volume->MediaId, 0, EXT_SECTOR_BYTES, Sector);
  if (EFI_ERROR(Status) || MediaCheckOnly) {
    goto Done;
  }
  for (UINT32 Index = 0; Index < EXT_SECTOR_BYTES; Index++) {
    if (Sector[Index] != 0) {
      Status = EFI_UNSUPPORTED;
      goto Done;
    }
  }

  Status = Volume->DiskIo->ReadDisk(Volume->DiskIo, Volume->MediaId, EXT_SUPERBLOCK_OFFSET,
                                    EXT_SECTOR_BYTES, Sector);
  if (EFI_ERROR(Status)) {
    goto Done;
  }
  if (ExtReadLe16(Sector + EXT_S_MAGIC) != EXT_SUPER_MAGIC ||
      ExtUnsupportedFeature(Sector, NULL) != NULL ||
      ExtReadLe32(Sector + EXT_S_LOG_BLOCK_SIZE) >= 4 ||
      ExtReadLe32(Sector + EXT_S_FIRST_DATA_BLOCK) >= 2 ||
      ExtSuperblockBlockCount(Sector, EXT_S_FREE_BLOCKS_COUNT, EXT_S_FREE_BLOCKS_COUNT_HI) >=
          ExtSuperblockBlockCount(Sector, EXT_S_BLOCKS_COUNT, EXT_S_BLOCKS_COUNT_HI) ||
      ExtReadLe32(Sector + EXT_S_FREE_INODES_COUNT) >= ExtReadLe32(Sector + EXT_S_INODES_COUNT)) {
    Status = EFI_UNSUPPORTED;
    goto Done;
  }

  Volume->BlockSize = 1024U << ExtReadLe32(Sector + EXT_S_LOG_BLOCK_SIZE);
  gExtBootServices->CopyMem(Volume->Superblock, Sector, EXT_SUPERBLOCK_COPY_SIZE);
  Volume->Class1CacheBytes = EXT_CACHE_CLASS_BYTES;
  Status = EFI_SUCCESS;

Done:
  ExtPoolFree(Volume, Sector);
  Volume->VolumeStatus = Status;
  return Status;
}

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

// Builds the EXT_VOLUME for a controller, probes it, prepares the scratch
// buffer and the cache arena, replays the journal in memory when the volume
// needs recovery and installs Simple File System. Returns
// EFI_OUT_OF_RESOURCES, the probe's status, a media error met in the journal,
// or EFI_UNSUPPORTED when the install fails; on any failure nothing of the
// volume is left behind.
EFI_STATUS ExtMountVolume(EFI_DISK_IO_PROTOCOL *DiskIo, EFI_BLOCK_IO_PROTOCOL *BlockIo,
                          EFI_HANDLE ControllerHandle) {
  EXT_VOLUME *Volume = NULL;
  EFI_STATUS Status =
      gExtBootServices->AllocatePool(EfiBootServicesData, sizeof(EXT_VOLUME), (VOID **)&Volume);
  if (EFI_ERROR(Status) || Volume == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  ExtSetMem(Volume, 0, sizeof(EXT_VOLUME));
  gExtVolumeCount++;
  Volume->DiskIo = DiskIo;
  Volume->BlockIo = BlockIo;
  Volume->MediaId = BlockIo->Media->MediaId;

  Status = ExtProbeVolume(Volume, FALSE);
  if (EFI_ERROR(Status)) {
    ExtFreeVolume(Volume);
    return Status;
  }

  Volume->Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  Volume->OpenVolume = ExtOpenVolume;
  Volume->ControllerHandle = ControllerHandle;

  Status = ExtSizeVolumeBuffers(Volume);
  if (EFI_ERROR(Status)) {
    ExtFreeVolume(Volume);
    return EFI_OUT_OF_RESOURCES;
  }
  Status = ExtJournalMount(Volume);
  if (EFI_ERROR(Status)) {
    ExtFreeVolume(Volume);
    return Status;
  }

  EFI_HANDLE Handle = ControllerHandle;
  Status = gExtBootServices->InstallMultipleProtocolInterfaces(
      &Handle, &gEfiSimpleFileSystemProtocolGuid, Volume, NULL);
  if (EFI_ERROR(Status)) {
    ExtFreeVolume(Volume);
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}
