// Layer 2, the journal overlay: reads of the volume that see the newest
// committed copy of every block the journal holds. Calls base/ only.
#ifndef QUVEXT_OVERLAY_H
#define QUVEXT_OVERLAY_H

#include "base/base.h"

EFI_STATUS ExtReadMedium(EXT_VOLUME *Volume, UINT64 Offset, UINT64 Length, VOID *Buffer);
EFI_STATUS ExtJournalRead(EXT_VOLUME *Volume, UINT64 Offset, UINT64 Length, VOID *Buffer);
VOID ExtJournalRelease(EXT_VOLUME *Volume);

#endif
