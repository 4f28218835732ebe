// File protocol members whose file-system work is not available yet.
#include "ext_records.h"

// Ignores every argument and never writes *NewHandle, so a caller receives no handle to use or
// close.
EFI_STATUS EFIAPI ExtOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                          CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes) {
  (VOID) This;
  (VOID) NewHandle;
  (VOID) FileName;
  (VOID) OpenMode;
  (VOID) Attributes;
  return EFI_UNSUPPORTED;
}

// Answers EFI_UNSUPPORTED for every information type and leaves *BufferSize unchanged, so no
// required size is reported.
EFI_STATUS EFIAPI ExtGetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType,
                             UINTN *BufferSize, VOID *Buffer) {
  (VOID) This;
  (VOID) InformationType;
  (VOID) BufferSize;
  (VOID) Buffer;
  return EFI_UNSUPPORTED;
}
