// Layer 1, memory and media: the firmware's tables, the volume memory pool,
// lists, sorting, memory fills and copies, CRC-32C, raw reads of the medium,
// the lock level and the entry check of handles. Calls nothing of the driver.
#ifndef QUVEXT_BASE_H
#define QUVEXT_BASE_H

#include "ext_records.h"

// Driver-wide state (base/globals.cpp).
extern EFI_SYSTEM_TABLE *gExtSystemTable;
extern EFI_BOOT_SERVICES *gExtBootServices;
extern EFI_UNICODE_COLLATION_PROTOCOL *gExtUnicodeCollation;
// EXT_VOLUME records alive: mounted, or retired by Stop while callers still
// hold detached handles. The image must not go while any remains.
extern UINT32 gExtVolumeCount;

// Lists (base/list.cpp)
VOID ExtListAppend(EXT_LIST *List, EXT_LINK *Link);
VOID ExtListUnlink(EXT_LIST *List, EXT_LINK *Link);

// Sorting (base/sort.cpp): TRUE when item A must come before B.
typedef BOOLEAN (*EXT_ITEM_BEFORE)(const VOID *A, const VOID *B);
VOID ExtSortItems(VOID *Items, UINTN Count, UINTN Size, EXT_ITEM_BEFORE Before);
VOID ExtSortByHighHalf(UINT64 *Items, UINT64 *Scratch, UINTN Count);

// Volume memory pool (base/pool.cpp)
EFI_STATUS ExtPoolAllocate(EXT_VOLUME *Volume, UINT32 Size, VOID **Block, BOOLEAN ZeroFill);
EFI_STATUS ExtPoolAllocateSlots(EXT_VOLUME *Volume, UINT32 Size, VOID **Block, BOOLEAN ZeroFill);
EFI_STATUS ExtPoolFree(EXT_VOLUME *Volume, VOID *Block);
VOID ExtPoolReleasePages(EXT_VOLUME *Volume);

// Memory fills, comparisons and bulk copies (base/memory.cpp, base/copy_forward.cpp)
VOID *ExtSetMem(VOID *Buffer, UINT8 Value, UINTN Length);
INTN ExtCompareMem(const VOID *A, const VOID *B);
VOID ExtCopyForward(VOID *To, const VOID *From, UINTN Length);

// CRC-32C (base/crc32c.cpp)
UINT32 ExtCrc32c(UINT32 Crc, const VOID *Data, UINTN Length);
#define EXT_CRC32C_UNKNOWN 0
#define EXT_CRC32C_TABLES 1
#define EXT_CRC32C_INSTRUCTION 2
extern UINT32 gExtCrc32cMethod;

// Raw reads of the medium (base/disk.cpp)
EFI_STATUS ExtReadHome(EXT_VOLUME *Volume, UINT64 Offset, UINT64 Length, VOID *Buffer);

// The lock level and the entry check of handles (base/lock.cpp)
EFI_TPL ExtGetLockTpl();
EFI_STATUS ExtCheckHandle(EXT_FILE_HANDLE *Handle);

// 64-bit division behind the IA32 image's compiler helpers (base/efi_divide.cpp)
UINT64 ExtDivideU64(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder);
INT64 ExtDivideS64(INT64 Dividend, INT64 Divisor, INT64 *Remainder);

#endif
