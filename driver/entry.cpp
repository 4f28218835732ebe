// Image entry point and unload: publishes and withdraws the driver's protocols.
#include "driver/driver.h"

EFI_DRIVER_BINDING_PROTOCOL gExtDriverBinding = {
    ExtSupported, ExtStart, ExtStop, 0x00010000, NULL, NULL,
};

static CHAR8 gExtSupportedLanguages[] = "en-US";

EFI_COMPONENT_NAME2_PROTOCOL gExtComponentName2 = {
    ExtGetDriverName,
    ExtGetControllerName,
    gExtSupportedLanguages,
};

// Records the firmware tables, installs Driver Binding and Component Name 2 on
// the image handle and hooks Unload. Returns the install's status, or the
// status of obtaining the Loaded Image protocol; on failure nothing stays
// installed, since the firmware unloads an image whose entry point fails.
extern "C" EFI_STATUS EFIAPI ExtDriverEntryPoint(EFI_HANDLE ImageHandle,
                                                 EFI_SYSTEM_TABLE *SystemTable) {
  gExtSystemTable = SystemTable;
  gExtBootServices = SystemTable->BootServices;
  gExtDriverBinding.ImageHandle = ImageHandle;
  gExtDriverBinding.DriverBindingHandle = ImageHandle;

  EFI_STATUS Status = gExtBootServices->InstallMultipleProtocolInterfaces(
      &ImageHandle, &gEfiDriverBindingProtocolGuid, &gExtDriverBinding,
      &gEfiComponentName2ProtocolGuid, &gExtComponentName2, NULL);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = NULL;
  Status = gExtBootServices->OpenProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                          (VOID **)&LoadedImage, ImageHandle, ImageHandle,
                                          EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    gExtBootServices->UninstallMultipleProtocolInterfaces(
        ImageHandle, &gEfiDriverBindingProtocolGuid, &gExtDriverBinding,
        &gEfiComponentName2ProtocolGuid, &gExtComponentName2, NULL);
    return Status;
  }
  LoadedImage->Unload = ExtDriverUnload;
  return EFI_SUCCESS;
}

// This driver's volume on a handle, or NULL when the handle carries no
// Simple File System or another driver's.
static EXT_VOLUME *ExtVolumeOn(EFI_HANDLE ImageHandle, EFI_HANDLE Handle) {
  EXT_VOLUME *Volume = NULL;
  EFI_STATUS Status = gExtBootServices->OpenProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid,
                                                     (VOID **)&Volume, ImageHandle, Handle,
                                                     EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status) || Volume == NULL || Volume->OpenVolume != ExtOpenVolume) {
    return NULL;
  }
  return Volume;
}

// Disconnects the driver from every volume and removes its protocols. An
// unload either happens whole or leaves everything as it was: while a
// caller holds a handle on a volume (or on one that Stop already detached:
// its members live in this image) nothing is disconnected, and a volume
// whose Stop fails gets the volumes already taken down mounted again.
// Returns LocateHandleBuffer's status when the handles cannot be listed;
// EFI_ACCESS_DENIED, with the protocols left installed, when a volume is in
// use or would not let go; otherwise the status of the uninstall.
EFI_STATUS EFIAPI ExtDriverUnload(EFI_HANDLE ImageHandle) {
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = NULL;
  EFI_STATUS Status =
      gExtBootServices->LocateHandleBuffer(AllHandles, NULL, NULL, &HandleCount, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Keep only the handles carrying one of this driver's volumes.
  UINT32 Mounted = 0;
  BOOLEAN InUse = FALSE;
  for (UINTN Index = 0; Index < HandleCount; Index++) {
    EXT_VOLUME *Volume = ExtVolumeOn(ImageHandle, Handles[Index]);
    if (Volume == NULL) {
      Handles[Index] = NULL;
      continue;
    }
    Mounted++;
    InUse = InUse || Volume->OpenHandles.First != NULL || Volume->DetachedHandles != 0;
  }
  // A volume record that no handle carries is a retired one whose detached
  // handles are still held.
  Status = EFI_SUCCESS;
  if (InUse || Mounted != gExtVolumeCount) {
    Status = EFI_ACCESS_DENIED;
  }
  for (UINTN Index = 0; Index < HandleCount && !EFI_ERROR(Status); Index++) {
    if (Handles[Index] != NULL) {
      gExtBootServices->DisconnectController(Handles[Index], ImageHandle, NULL);
      if (ExtVolumeOn(ImageHandle, Handles[Index]) != NULL) {
        Status = EFI_ACCESS_DENIED;
      }
    }
  }
  if (EFI_ERROR(Status)) {
    // Mount again what was taken down; no handle was open on it.
    EFI_HANDLE Drivers[2] = {ImageHandle, NULL};
    for (UINTN Index = 0; Index < HandleCount; Index++) {
      if (Handles[Index] != NULL && ExtVolumeOn(ImageHandle, Handles[Index]) == NULL) {
        gExtBootServices->ConnectController(Handles[Index], Drivers, NULL, FALSE);
      }
    }
  }
  if (Handles != NULL) {
    gExtBootServices->FreePool(Handles);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (gExtVolumeCount != 0) {
    return EFI_ACCESS_DENIED;
  }
  return gExtBootServices->UninstallMultipleProtocolInterfaces(
      ImageHandle, &gEfiDriverBindingProtocolGuid, &gExtDriverBinding,
      &gEfiComponentName2ProtocolGuid, &gExtComponentName2, NULL);
}
