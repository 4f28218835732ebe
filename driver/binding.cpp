// Driver Binding: which controllers the driver takes, and taking them down.
#include "driver/driver.h"

static VOID ExtCloseDiskIo(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle) {
  gExtBootServices->CloseProtocol(ControllerHandle, &gEfiDiskIoProtocolGuid,
                                  This->DriverBindingHandle, ControllerHandle);
}

// Answers EFI_SUCCESS when Disk I/O can be opened by this driver and Block I/O
// is present, EFI_UNSUPPORTED otherwise. Reads nothing from the medium.
EFI_STATUS EFIAPI ExtSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                               EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  (VOID) RemainingDevicePath;
  VOID *Interface = NULL;
  EFI_STATUS Status = gExtBootServices->OpenProtocol(
      ControllerHandle, &gEfiDiskIoProtocolGuid, &Interface, This->DriverBindingHandle,
      ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return EFI_UNSUPPORTED;
  }
  ExtCloseDiskIo(This, ControllerHandle);

  Status = gExtBootServices->OpenProtocol(ControllerHandle, &gEfiBlockIoProtocolGuid, &Interface,
                                          This->DriverBindingHandle, ControllerHandle,
                                          EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  return EFI_ERROR(Status) ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

// Opens Disk I/O by driver and Block I/O, makes sure Unicode Collation exists
// and mounts the volume. EFI_UNSUPPORTED when a protocol is missing, the
// mount's status when it fails; Disk I/O stays open only on success.
EFI_STATUS EFIAPI ExtStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                           EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  (VOID) RemainingDevicePath;
  EFI_DISK_IO_PROTOCOL *DiskIo = NULL;
  EFI_BLOCK_IO_PROTOCOL *BlockIo = NULL;
  EFI_STATUS Status = gExtBootServices->OpenProtocol(
      ControllerHandle, &gEfiDiskIoProtocolGuid, (VOID **)&DiskIo, This->DriverBindingHandle,
      ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return EFI_UNSUPPORTED;
  }

  Status = gExtBootServices->OpenProtocol(ControllerHandle, &gEfiBlockIoProtocolGuid,
                                          (VOID **)&BlockIo, This->DriverBindingHandle,
                                          ControllerHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    ExtCloseDiskIo(This, ControllerHandle);
    return EFI_UNSUPPORTED;
  }

  if (gExtUnicodeCollation == NULL) {
    Status = gExtBootServices->LocateProtocol(&gEfiUnicodeCollationProtocolGuid, NULL,
                                              (VOID **)&gExtUnicodeCollation);
    if (EFI_ERROR(Status)) {
      gExtUnicodeCollation = NULL;
      ExtCloseDiskIo(This, ControllerHandle);
      return EFI_UNSUPPORTED;
    }
  }

  Status = ExtMountVolume(DiskIo, BlockIo, ControllerHandle);
  if (EFI_ERROR(Status)) {
    ExtCloseDiskIo(This, ControllerHandle);
  }
  return Status;
}

// Uninstalls Simple File System, closes Disk I/O and tears the volume down;
// handles still held by callers stay detached with EFI_NO_MEDIA.
// EFI_UNSUPPORTED when there is no volume or children are named; the
// firmware's status when uninstalling or closing fails (volume kept and
// still installed).
EFI_STATUS EFIAPI ExtStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                          UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  (VOID) ChildHandleBuffer;
  EXT_VOLUME *Volume = NULL;
  EFI_STATUS Status = gExtBootServices->OpenProtocol(
      ControllerHandle, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Volume,
      This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return EFI_UNSUPPORTED;
  }
  if (NumberOfChildren != 0) {
    return EFI_UNSUPPORTED;
  }

  Status = gExtBootServices->UninstallMultipleProtocolInterfaces(
      Volume->ControllerHandle, &gEfiSimpleFileSystemProtocolGuid, Volume, NULL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = gExtBootServices->CloseProtocol(ControllerHandle, &gEfiDiskIoProtocolGuid,
                                           This->DriverBindingHandle, ControllerHandle);
  if (EFI_ERROR(Status)) {
    // Keep the volume whole and reachable, so that a later Stop can still
    // take it down.
    EFI_HANDLE Handle = Volume->ControllerHandle;
    gExtBootServices->InstallMultipleProtocolInterfaces(
        &Handle, &gEfiSimpleFileSystemProtocolGuid, Volume, NULL);
    return Status;
  }

  if (Volume->ScratchBuffer != NULL) {
    ExtPoolFree(Volume, Volume->ScratchBuffer);
    Volume->ScratchBuffer = NULL;
  }
  ExtInvalidateVolume(Volume, EFI_NO_MEDIA);
  if (Volume->CacheArena != NULL) {
    gExtBootServices->FreePool(Volume->CacheArena);
    Volume->CacheArena = NULL;
    Volume->CacheBucketCount = 0;
    Volume->CacheBatch = NULL;
  }
  if (Volume->DetachedHandles == 0) {
    ExtFreeVolume(Volume);
  } else {
    Volume->Retired = TRUE;
  }
  return EFI_SUCCESS;
}
