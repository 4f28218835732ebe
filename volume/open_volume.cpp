// OpenVolume: a handle on the root directory.
#include "ext_records.h"

// Not available yet.
EFI_STATUS EFIAPI ExtOpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  (VOID) This;
  (VOID) Root;
  return EFI_UNSUPPORTED;
}
