// A Simple File System produced by some other driver, for tests that need one
// present on a controller.
#include "firmware_state.h"

namespace host {

static EFI_STATUS EFIAPI ForeignOpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *,
                                           EFI_FILE_PROTOCOL **) {
  return EFI_UNSUPPORTED;
}

EFI_HANDLE AddForeignFileSystem(EFI_HANDLE controller) {
  if (controller != nullptr && !IsValidHandle(controller)) {
    return nullptr;
  }
  auto fs = std::make_unique<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>();
  fs->Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  fs->OpenVolume = ForeignOpenVolume;
  EFI_HANDLE handle = controller;
  if (EFI_ERROR(detail::InstallProtocol(&handle, gEfiSimpleFileSystemProtocolGuid, fs.get()))) {
    return nullptr;
  }
  detail::S().foreignFileSystems.push_back(std::move(fs));
  return handle;
}

}  // namespace host
