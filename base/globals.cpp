// Driver-wide state: the firmware's tables, recorded by the entry point, and
// the count of volume records alive.
#include "base/base.h"

EFI_SYSTEM_TABLE *gExtSystemTable = NULL;
EFI_BOOT_SERVICES *gExtBootServices = NULL;
EFI_UNICODE_COLLATION_PROTOCOL *gExtUnicodeCollation = NULL;
UINT32 gExtVolumeCount = 0;
