// Loaded images: image handles, starting the driver's entry point, and
// unloading it again.
#include "quvext_driver.h"
#include "firmware_state.h"

namespace host {

using detail::S;

// Builds a new handle that carries a Loaded Image protocol pointing at the current system table.
// The handle starts out null, and InstallProtocol supplies the handle that is returned.
// make_unique value-initializes the structure, so Unload and every other field not set here start
// out null. The structure is owned by loadedImages in the shared state, so it outlives Retire and
// lasts until the state is reset.
EFI_HANDLE CreateImageHandle() {
  auto image = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL>();
  image->Revision = 0x1000;
  image->SystemTable = SystemTable();
  image->ImageCodeType = EfiBootServicesCode;
  image->ImageDataType = EfiBootServicesData;
  EFI_HANDLE handle = nullptr;
  detail::InstallProtocol(&handle, gEfiLoadedImageProtocolGuid, image.get());
  S().loadedImages.push_back(std::move(image));
  return handle;
}

EFI_LOADED_IMAGE_PROTOCOL *LoadedImage(EFI_HANDLE image) {
  return static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface(image, gEfiLoadedImageProtocolGuid));
}

// The Loaded Image protocol goes when the image does.
static void Retire(EFI_HANDLE image) {
  detail::UninstallProtocol(image, gEfiLoadedImageProtocolGuid, LoadedImage(image));
}

EFI_HANDLE LoadDriver(EFI_STATUS *status) {
  EFI_HANDLE image = CreateImageHandle();
  // The entry point runs with the image handle already carrying its Loaded Image protocol. If it
  // fails, the protocol is taken off again, but the handle is still returned, so callers must read
  // *status to tell success from failure.
  EFI_STATUS result = ExtDriverEntryPoint(image, SystemTable());
  if (EFI_ERROR(result)) {
    Retire(image);
  }
  if (status != nullptr) {
    *status = result;
  }
  return image;
}

EFI_STATUS UnloadImage(EFI_HANDLE image) {
  EFI_LOADED_IMAGE_PROTOCOL *loaded = LoadedImage(image);
  if (loaded == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Unload stays null unless the driver sets it.
  if (loaded->Unload == nullptr) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS status = loaded->Unload(image);
  // The protocol is removed only after a successful unload. A failing Unload leaves the image
  // loaded and its protocol installed.
  if (!EFI_ERROR(status)) {
    Retire(image);
  }
  return status;
}

}  // namespace host
