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

// Disconnects the driver from every handle and removes its protocols.
// Returns LocateHandleBuffer's status when the handles cannot be listed;
// EFI_ACCESS_DENIED, with the protocols left installed, while a volume
// remains (a controller would not let go, or callers still hold handles
// that Stop detached: their members live in this image); otherwise the
// status of the uninstall.
EFI_STATUS EFIAPI ExtDriverUnload(EFI_HANDLE ImageHandle) {
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = NULL;
  EFI_STATUS Status =
      gExtBootServices->LocateHandleBuffer(AllHandles, NULL, NULL, &HandleCount, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN Index = 0; Index < HandleCount; Index++) {
    gExtBootServices->DisconnectController(Handles[Index], ImageHandle, NULL);
  }
  if (Handles != NULL) {
    gExtBootServices->FreePool(Handles);
  }
  if (gExtVolumeCount != 0) {
    return EFI_ACCESS_DENIED;
  }
  return gExtBootServices->UninstallMultipleProtocolInterfaces(
      ImageHandle, &gEfiDriverBindingProtocolGuid, &gExtDriverBinding,
      &gEfiComponentName2ProtocolGuid, &gExtComponentName2, NULL);
}
