// The volume memory pool: small blocks carved from 128-byte slots of pages the
// volume owns; larger blocks straight from the firmware pool.
#include "base/base.h"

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

// Files the page under a new room: off its old room list, onto the tail of
// the new one (no list for 0).
static VOID ExtSetPageRoom(EXT_VOLUME *Volume, EXT_POOL_PAGE *Page, UINT32 Room) {
  if (Page->Room != 0) {
    ExtListUnlink(&Volume->PoolRoom[Page->Room - 1], &Page->RoomLink);
  }
  Page->Room = Room;
  if (Room != 0) {
    ExtListAppend(&Volume->PoolRoom[Room - 1], &Page->RoomLink);
  }
}

// First run of Count free slots in the page's map, or -1. A page without one
// is filed under the longest run it really has.
static INT32 ExtFindFreeRun(EXT_VOLUME *Volume, EXT_POOL_PAGE *Page, UINT32 Count) {
  UINT32 RunLength = 0;
  UINT32 Longest = 0;
  for (UINT32 Slot = Page->FirstFree; Slot < EXT_POOL_SLOTS; Slot++) {
    if (Page->Page[Slot] != 0) {
      RunLength = 0;
      continue;
    }
    RunLength++;
    if (RunLength == Count) {
      return (INT32)(Slot + 1 - Count);
    }
    Longest = RunLength > Longest ? RunLength : Longest;
  }
  ExtSetPageRoom(Volume, Page, Longest);
  return -1;
}

// The 64 KiB window of an address, and its bucket in the volume's page index.
static UINT64 ExtWindowOf(const VOID *Address) {
  return (UINT64)(UINTN)Address >> 16;
}
static UINT32 ExtBucketOf(const EXT_VOLUME *Volume, UINT64 Window) {
  return (UINT32)(Window & (Volume->PoolIndexSize - 1));
}

// Where the chain of Bucket goes on from Page: a page lies in the buckets of
// its first and its last window, which differ.
static EXT_POOL_PAGE **ExtIndexNext(const EXT_VOLUME *Volume, EXT_POOL_PAGE *Page,
                                    UINT32 Bucket) {
  return &Page->IndexNext[ExtBucketOf(Volume, ExtWindowOf(Page->Page)) == Bucket ? 0 : 1];
}

// Puts the page at the head of the bucket of each window it touches.
static VOID ExtIndexPage(EXT_VOLUME *Volume, EXT_POOL_PAGE *Page) {
  UINT64 First = ExtWindowOf(Page->Page);
  UINT64 Last = ExtWindowOf(Page->SlotsEnd - 1);
  for (UINT64 Window = First; Window <= Last; Window++) {
    UINT32 Bucket = ExtBucketOf(Volume, Window);
    Page->IndexNext[Window - First] = Volume->PoolIndex[Bucket];
    Volume->PoolIndex[Bucket] = Page;
  }
}

// The page whose slots hold Address, or NULL.
static EXT_POOL_PAGE *ExtFindPage(EXT_VOLUME *Volume, const UINT8 *Address) {
  if (Volume->PoolIndex == NULL) {
    return NULL;
  }
  UINT32 Bucket = ExtBucketOf(Volume, ExtWindowOf(Address));
  for (EXT_POOL_PAGE *Page = Volume->PoolIndex[Bucket]; Page != NULL;
       Page = *ExtIndexNext(Volume, Page, Bucket)) {
    if (Address >= Page->SlotsStart && Address < Page->SlotsEnd) {
      return Page;
    }
  }
  return NULL;
}

// Makes the page index twice as large (16 buckets at first) and indexes every
// page again, so that buckets hold about one page each. The firmware's status
// when the larger index cannot be had; the old one stays then.
static EFI_STATUS ExtGrowPageIndex(EXT_VOLUME *Volume) {
  UINT32 Size = Volume->PoolIndexSize == 0 ? 16 : Volume->PoolIndexSize * 2;
  EXT_POOL_PAGE **Index = NULL;
  EFI_STATUS Status = gExtBootServices->AllocatePool(
      EfiBootServicesData, (UINTN)Size * sizeof(EXT_POOL_PAGE *), (VOID **)&Index);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ExtSetMem(Index, 0, (UINTN)Size * sizeof(EXT_POOL_PAGE *));
  if (Volume->PoolIndex != NULL) {
    gExtBootServices->FreePool(Volume->PoolIndex);
  }
  Volume->PoolIndex = Index;
  Volume->PoolIndexSize = Size;
  for (EXT_LINK *Link = Volume->PoolPages.First; Link != NULL; Link = Link->Next) {
    ExtIndexPage(Volume, ExtPoolPageFromLink(Link));
  }
  return EFI_SUCCESS;
}

// Adds a page and its descriptor at the tail of PoolPages, its map cleared,
// indexed and filed with room for the largest request. The firmware's status
// when the page, its descriptor or the first index cannot be had; the pool is
// unchanged then. (A larger index that cannot be had only leaves the old one
// more crowded.)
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
  if (Volume->PoolPages.Count >= Volume->PoolIndexSize) {
    Status = ExtGrowPageIndex(Volume);
    if (EFI_ERROR(Status) && Volume->PoolIndex == NULL) {
      gExtBootServices->FreePool(Page);
      gExtBootServices->FreePool(Memory);
      return Status;
    }
  }
  Page->Page = Memory;
  Page->SlotsStart = Memory + EXT_POOL_MAP_BYTES;
  Page->SlotsEnd = Memory + EXT_POOL_PAGE_BYTES;
  Page->Room = 0;
  Page->FirstFree = 0;
  ExtListAppend(&Volume->PoolPages, &Page->Link);
  ExtIndexPage(Volume, Page);
  ExtSetPageRoom(Volume, Page, EXT_POOL_ROOM_LISTS);
  ExtSetMem(Memory, 0, EXT_POOL_MAP_BYTES);
  EXT_POOL_POISON(Page->SlotsStart, EXT_POOL_SLOTS * EXT_POOL_SLOT_BYTES);
  *PageOut = Page;
  return EFI_SUCCESS;
}

// Serves up to 1024 bytes from the first fitting run of slots of a page with
// room, trying the pages with the shortest fitting room first and, among
// them, the one that got its room last; a page is added when none has room.
// A page found without the run is filed under its true room, which only an
// allocation from it can make too large again: pages examined in vain never
// outnumber earlier allocations, so the cost does not grow with the pages.
// EFI_INVALID_PARAMETER for a larger size; the firmware's status when a page
// cannot be added.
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
  for (UINT32 Room = Count; Room <= EXT_POOL_ROOM_LISTS && Page == NULL; Room++) {
    EXT_LIST *List = &Volume->PoolRoom[Room - 1];
    // A page without the run leaves this list, so the loop ends.
    while (List->Last != NULL) {
      EXT_POOL_PAGE *Candidate = ExtPoolPageFromRoomLink(List->Last);
      First = ExtFindFreeRun(Volume, Candidate, Count);
      if (First >= 0) {
        Page = Candidate;
        break;
      }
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
  if ((UINT32)First == Page->FirstFree) {
    Page->FirstFree = (UINT32)First + Count;
  }
  if (ZeroFill) {
    ExtSetMem(Memory, 0, (UINTN)Count * EXT_POOL_SLOT_BYTES);
  }
  *Block = Memory;
  return EFI_SUCCESS;
}

// Gives a block back: clears its run of marks when it lies in a page (nothing
// happens unless it names the first slot of a run), else FreePool. The page
// is found through the index and its room grows to the free run the release
// joins. Returns EFI_NOT_FOUND for no block or no volume, otherwise
// EFI_SUCCESS or FreePool's status.
EFI_STATUS ExtPoolFree(EXT_VOLUME *Volume, VOID *Block) {
  if (Volume == NULL || !ExtIsBlockAddress(Block)) {
    return EFI_NOT_FOUND;
  }
  EXT_POOL_PAGE *Page = ExtFindPage(Volume, (UINT8 *)Block);
  if (Page == NULL) {
    return gExtBootServices->FreePool(Block);
  }
  UINT8 *Marks = Page->Page;
  UINT32 Slot = (UINT32)((UINTN)((UINT8 *)Block - Page->SlotsStart) / EXT_POOL_SLOT_BYTES);
  if (Marks[Slot] != 1) {
    return EFI_SUCCESS;
  }
  Marks[Slot] = 0;
  UINT32 Count = 1;
  while (Slot + Count < EXT_POOL_SLOTS && Marks[Slot + Count] == Count + 1) {
    Marks[Slot + Count] = 0;
    Count++;
  }
  EXT_POOL_POISON(Page->SlotsStart + (UINTN)Slot * EXT_POOL_SLOT_BYTES,
                  (UINTN)Count * EXT_POOL_SLOT_BYTES);

  UINT32 Run = Count;
  for (UINT32 Before = Slot; Before > 0 && Marks[Before - 1] == 0 && Run < EXT_POOL_ROOM_LISTS;
       Before--) {
    Run++;
  }
  for (UINT32 After = Slot + Count;
       After < EXT_POOL_SLOTS && Marks[After] == 0 && Run < EXT_POOL_ROOM_LISTS; After++) {
    Run++;
  }
  if (Slot < Page->FirstFree) {
    Page->FirstFree = Slot;
  }
  if (Run > Page->Room) {
    ExtSetPageRoom(Volume, Page, Run);
  }
  return EFI_SUCCESS;
}

// Returns every page and descriptor of the pool, and its index, to the
// firmware; the pool is empty again.
VOID ExtPoolReleasePages(EXT_VOLUME *Volume) {
  EXT_LINK *Next = NULL;
  for (EXT_LINK *Link = Volume->PoolPages.First; Link != NULL; Link = Next) {
    Next = Link->Next;
    EXT_POOL_PAGE *Page = ExtPoolPageFromLink(Link);
    ExtListUnlink(&Volume->PoolPages, Link);
    gExtBootServices->FreePool(Page->Page);
    gExtBootServices->FreePool(Page);
  }
  if (Volume->PoolIndex != NULL) {
    gExtBootServices->FreePool(Volume->PoolIndex);
  }
  Volume->PoolIndex = NULL;
  Volume->PoolIndexSize = 0;
  ExtSetMem(Volume->PoolRoom, 0, sizeof(Volume->PoolRoom));
}
