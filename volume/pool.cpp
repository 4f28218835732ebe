// The volume memory pool: small blocks carved from 128-byte slots of pages the
// volume owns; larger blocks straight from the firmware pool.
#include "ext_records.h"

typedef UINT32 __attribute__((may_alias)) EXT_WORD;

// Host builds under AddressSanitizer: free slots are poisoned, so a read or
// write past a block inside a pool page is reported too. No effect elsewhere.
#if defined(__SANITIZE_ADDRESS__)
#define EXT_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EXT_POOL_ASAN 1
#endif
#endif
#ifdef EXT_POOL_ASAN
extern "C" void __asan_poison_memory_region(void const volatile *Address, UINTN Size);
extern "C" void __asan_unpoison_memory_region(void const volatile *Address, UINTN Size);
#define EXT_POOL_POISON(Address, Size) __asan_poison_memory_region((Address), (Size))
#define EXT_POOL_UNPOISON(Address, Size) __asan_unpoison_memory_region((Address), (Size))
#else
#define EXT_POOL_POISON(Address, Size) ((VOID)(Address), (VOID)(Size))
#define EXT_POOL_UNPOISON(Address, Size) ((VOID)(Address), (VOID)(Size))
#endif

static BOOLEAN ExtIsBlockAddress(const VOID *Block) {
  return Block != NULL && (UINT64)(UINTN)Block <= EXT_POOL_ADDRESS_LIMIT;
}

// Fills Length bytes at Buffer with Value: single bytes up to a 4-byte
// boundary, then whole words, then the tail. Returns Buffer.
VOID *ExtSetMem(VOID *Buffer, UINT8 Value, UINTN Length) {
  UINT8 *Bytes = (UINT8 *)Buffer;
  if (Length >= 4) {
    while (((UINTN)Bytes & 3) != 0) {
      *Bytes++ = Value;
      Length--;
    }
    UINT32 Word = (UINT32)Value * 0x01010101U;
    while (Length >= 4) {
      *(EXT_WORD *)Bytes = Word;
      Bytes += 4;
      Length -= 4;
    }
  }
  while (Length != 0) {
    *Bytes++ = Value;
    Length--;
  }
  return Buffer;
}

// Serves any size: up to 1024 bytes from pool slots, above that from the
// firmware pool. EFI_NOT_FOUND when the firmware hands out no usable address,
// otherwise the firmware's or the slot allocator's status.
EFI_STATUS ExtPoolAllocate(EXT_VOLUME *Volume, UINT32 Size, VOID **Block, BOOLEAN ZeroFill) {
  if (Size <= EXT_POOL_MAX_SLOT_REQUEST) {
    return ExtPoolAllocateSlots(Volume, Size, Block, ZeroFill);
  }
  VOID *Memory = NULL;
  EFI_STATUS Status = gExtBootServices->AllocatePool(EfiBootServicesData, Size, &Memory);
  if (!ExtIsBlockAddress(Memory)) {
    // A block the pool cannot tell from "no block" could never be freed
    // through it, so it goes back at once.
    if (Memory != NULL && !EFI_ERROR(Status)) {
      gExtBootServices->FreePool(Memory);
    }
    return EFI_NOT_FOUND;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (ZeroFill) {
    ExtSetMem(Memory, 0, Size);
  }
  *Block = Memory;
  return EFI_SUCCESS;
}

// First run of Count free slots in the page's map, or -1.
static INT32 ExtFindFreeRun(const EXT_POOL_PAGE *Page, UINT32 Count) {
  UINT32 RunLength = 0;
  for (UINT32 Slot = 0; Slot < EXT_POOL_SLOTS; Slot++) {
    if (Page->Page[Slot] != 0) {
      RunLength = 0;
      continue;
    }
    RunLength++;
    if (RunLength == Count) {
      return (INT32)(Slot + 1 - Count);
    }
  }
  return -1;
}

// Adds a page and its descriptor at the tail of PoolPages, its map cleared.
static EFI_STATUS ExtAddPoolPage(EXT_VOLUME *Volume, EXT_POOL_PAGE **PageOut) {
  UINT8 *Memory = NULL;
  EFI_STATUS Status =
      gExtBootServices->AllocatePool(EfiBootServicesData, EXT_POOL_PAGE_BYTES, (VOID **)&Memory);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EXT_POOL_PAGE *Page = NULL;
  Status = gExtBootServices->AllocatePool(EfiBootServicesData, sizeof(EXT_POOL_PAGE),
                                          (VOID **)&Page);
  if (EFI_ERROR(Status)) {
    gExtBootServices->FreePool(Memory);
    return Status;
  }
  Page->Page = Memory;
  Page->SlotsStart = Memory + EXT_POOL_MAP_BYTES;
  Page->SlotsEnd = Memory + EXT_POOL_PAGE_BYTES;
  ExtListAppend(&Volume->PoolPages, &Page->Link);
  ExtSetMem(Memory, 0, EXT_POOL_MAP_BYTES);
  EXT_POOL_POISON(Page->SlotsStart, EXT_POOL_SLOTS * EXT_POOL_SLOT_BYTES);
  *PageOut = Page;
  return EFI_SUCCESS;
}

// Serves up to 1024 bytes from the first fitting run of slots, searching the
// newest page first and adding a page when none has room. EFI_INVALID_PARAMETER
// for a larger size; the firmware's status when a page cannot be added.
EFI_STATUS ExtPoolAllocateSlots(EXT_VOLUME *Volume, UINT32 Size, VOID **Block, BOOLEAN ZeroFill) {
  if (Size > EXT_POOL_MAX_SLOT_REQUEST) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Count = (Size + EXT_POOL_SLOT_BYTES - 1) / EXT_POOL_SLOT_BYTES;
  if (Count == 0) {
    Count = 1;
  }

  EXT_POOL_PAGE *Page = NULL;
  INT32 First = -1;
  for (EXT_LINK *Link = Volume->PoolPages.Last; Link != NULL; Link = Link->Prev) {
    First = ExtFindFreeRun(ExtPoolPageFromLink(Link), Count);
    if (First >= 0) {
      Page = ExtPoolPageFromLink(Link);
      break;
    }
  }
  if (Page == NULL) {
    EFI_STATUS Status = ExtAddPoolPage(Volume, &Page);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    First = 0;
  }

  UINT8 *Memory = Page->SlotsStart + (UINTN)First * EXT_POOL_SLOT_BYTES;
  EXT_POOL_UNPOISON(Memory, (UINTN)Count * EXT_POOL_SLOT_BYTES);
  for (UINT32 Index = 0; Index < Count; Index++) {
    Page->Page[First + Index] = (UINT8)(Index + 1);
  }
  if (ZeroFill) {
    ExtSetMem(Memory, 0, (UINTN)Count * EXT_POOL_SLOT_BYTES);
  }
  *Block = Memory;
  return EFI_SUCCESS;
}

// Gives a block back: clears its run of marks when it lies in a page (nothing
// happens unless it names the first slot of a run), else FreePool. Returns
// EFI_NOT_FOUND for no block or no volume, otherwise EFI_SUCCESS or
// FreePool's status.
EFI_STATUS ExtPoolFree(EXT_VOLUME *Volume, VOID *Block) {
  if (Volume == NULL || !ExtIsBlockAddress(Block)) {
    return EFI_NOT_FOUND;
  }
  UINT8 *Address = (UINT8 *)Block;
  for (EXT_LINK *Link = Volume->PoolPages.First; Link != NULL; Link = Link->Next) {
    EXT_POOL_PAGE *Page = ExtPoolPageFromLink(Link);
    if (Address < Page->SlotsStart || Address >= Page->SlotsEnd) {
      continue;
    }
    UINT32 Slot = (UINT32)((UINTN)(Address - Page->SlotsStart) / EXT_POOL_SLOT_BYTES);
    if (Page->Page[Slot] != 1) {
      return EFI_SUCCESS;
    }
    Page->Page[Slot] = 0;
    UINT32 Step = 1;
    for (; Slot + Step < EXT_POOL_SLOTS && Page->Page[Slot + Step] == Step + 1; Step++) {
      Page->Page[Slot + Step] = 0;
    }
    EXT_POOL_POISON(Page->SlotsStart + (UINTN)Slot * EXT_POOL_SLOT_BYTES,
                    (UINTN)Step * EXT_POOL_SLOT_BYTES);
    return EFI_SUCCESS;
  }
  return gExtBootServices->FreePool(Block);
}

// Returns every page and descriptor of the pool to the firmware.
VOID ExtPoolReleasePages(EXT_VOLUME *Volume) {
  EXT_LINK *Next = NULL;
  for (EXT_LINK *Link = Volume->PoolPages.First; Link != NULL; Link = Next) {
    Next = Link->Next;
    EXT_POOL_PAGE *Page = ExtPoolPageFromLink(Link);
    ExtListUnlink(&Volume->PoolPages, Link);
    gExtBootServices->FreePool(Page->Page);
    gExtBootServices->FreePool(Page);
  }
}
