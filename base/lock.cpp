// The lock level of the driver's operations and the entry check of handles.
#include "base/base.h"

// The entry check of the checked members: the handle's stored status, then
// EFI_NOT_FOUND for a handle without node, then the volume's error status;
// EFI_SUCCESS when none applies.
EFI_STATUS ExtCheckHandle(EXT_FILE_HANDLE *Handle) {
  if (Handle->HandleStatus != EFI_SUCCESS) {
    return Handle->HandleStatus;
  }
  if (Handle->Node == NULL) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS VolumeStatus = Handle->Node->Volume->VolumeStatus;
  if (EFI_ERROR(VolumeStatus)) {
    return VolumeStatus;
  }
  return EFI_SUCCESS;
}

// The level at which operations that walk or fill the caches run: the
// caller's level, but at least TPL_CALLBACK, so RaiseTPL never lowers it.
EFI_TPL ExtGetLockTpl() {
  EFI_TPL Current = gExtBootServices->RaiseTPL(TPL_HIGH_LEVEL);
  gExtBootServices->RestoreTPL(Current);
  return Current > TPL_CALLBACK ? Current : TPL_CALLBACK;
}
