// Raw reads of the medium at the blocks' home locations.
#include "base/base.h"

// One ReadDisk with the volume's MediaId, from the blocks' home locations. A
// read the medium refuses because it runs past its end means the volume
// names places it does not have: EFI_VOLUME_CORRUPTED.
EFI_STATUS ExtReadHome(EXT_VOLUME *Volume, UINT64 Offset, UINT64 Length, VOID *Buffer) {
  EFI_STATUS Status =
      Volume->DiskIo->ReadDisk(Volume->DiskIo, Volume->MediaId, Offset, (UINTN)Length, Buffer);
  if (Status == EFI_INVALID_PARAMETER) {
    EFI_BLOCK_IO_MEDIA *Media = Volume->BlockIo->Media;
    UINT64 MediumBytes = (Media->LastBlock + 1) * Media->BlockSize;
    if (Offset > MediumBytes || Length > MediumBytes - Offset) {
      Status = EFI_VOLUME_CORRUPTED;
    }
  }
  return Status;
}
