// Mounting an ext volume on a controller.
#include "driver/driver.h"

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
