// Recognising an ext volume: the first sector and the superblock.
#include "ext/ext.h"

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
// sector must be all zero, the superblock must carry the ext magic, count
// blocks and inodes, name a block size of 1 to 8 KiB and a first data block
// of 0 or 1, and name no incompatible feature the driver cannot read (a
// revision-0 superblock has no feature fields to judge). The free counts are
// not judged: Linux recomputes them at mount and reading never uses them.
// With metadata checksums the superblock's own checksum must match, and the
// seed of every other checksum is kept.
// EFI_OUT_OF_RESOURCES without a buffer (VolumeStatus untouched); otherwise
// the read's status, EFI_UNSUPPORTED, or EFI_VOLUME_CORRUPTED for a
// superblock whose checksum differs, also stored in VolumeStatus.
EFI_STATUS ExtProbeVolume(EXT_VOLUME *Volume, BOOLEAN MediaCheckOnly) {
  UINT8 *Sector = NULL;
  EFI_STATUS Status = ExtPoolAllocate(Volume, EXT_SUPERBLOCK_SIZE, (VOID **)&Sector, FALSE);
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
                                    EXT_SUPERBLOCK_SIZE, Sector);
  if (EFI_ERROR(Status)) {
    goto Done;
  }
  if (ExtReadLe16(Sector + EXT_S_MAGIC) != EXT_SUPER_MAGIC ||
      ExtUnsupportedFeature(Sector, NULL) != NULL ||
      ExtReadLe32(Sector + EXT_S_LOG_BLOCK_SIZE) >= 4 ||
      ExtReadLe32(Sector + EXT_S_FIRST_DATA_BLOCK) >= 2 ||
      ExtSuperblockBlockCount(Sector, EXT_S_BLOCKS_COUNT, EXT_S_BLOCKS_COUNT_HI) == 0 ||
      ExtReadLe32(Sector + EXT_S_INODES_COUNT) == 0) {
    Status = EFI_UNSUPPORTED;
    goto Done;
  }
  Status = ExtCheckSuperblock(Sector);
  if (EFI_ERROR(Status)) {
    goto Done;
  }

  Volume->BlockSize = 1024U << ExtReadLe32(Sector + EXT_S_LOG_BLOCK_SIZE);
  gExtBootServices->CopyMem(Volume->Superblock, Sector, EXT_SUPERBLOCK_COPY_SIZE);
  Volume->MetadataChecksums =
      (ExtReadLe32(Sector + EXT_S_FEATURE_RO_COMPAT) & EXT_FEATURE_RO_COMPAT_METADATA_CSUM) != 0;
  Volume->ChecksumSeed = ExtVolumeChecksumSeed(Sector);
  Volume->Class1CacheBytes = EXT_CACHE_CLASS_BYTES;
  Status = EFI_SUCCESS;

Done:
  ExtPoolFree(Volume, Sector);
  Volume->VolumeStatus = Status;
  return Status;
}
