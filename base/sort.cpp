// Sorting arrays of records in place: heap sort, so no memory is taken, no
// recursion is used and the worst case stays n log n whatever the input; and
// a radix sort of 64-bit keys for callers that can lend it a second array.
#include "base/base.h"

static VOID ExtSwapItems(UINT8 *A, UINT8 *B, UINTN Size) {
  for (UINTN Index = 0; Index < Size; Index++) {
    UINT8 Swap = A[Index];
    A[Index] = B[Index];
    B[Index] = Swap;
  }
}

// Moves the item at Root down the max-heap of Count items until neither child
// comes after it.
static VOID ExtSiftDown(UINT8 *Items, UINTN Size, UINTN Root, UINTN Count, EXT_ITEM_BEFORE Before) {
  for (;;) {
    UINTN Child = 2 * Root + 1;
    if (Child >= Count) {
      return;
    }
    if (Child + 1 < Count && Before(Items + Child * Size, Items + (Child + 1) * Size)) {
      Child++;
    }
    if (!Before(Items + Root * Size, Items + Child * Size)) {
      return;
    }
    ExtSwapItems(Items + Root * Size, Items + Child * Size, Size);
    Root = Child;
  }
}

// Sorts Count items of Size bytes so that no item comes Before the one ahead
// of it.
VOID ExtSortItems(VOID *Items, UINTN Count, UINTN Size, EXT_ITEM_BEFORE Before) {
  UINT8 *Bytes = (UINT8 *)Items;
  for (UINTN Root = Count / 2; Root > 0; Root--) {
    ExtSiftDown(Bytes, Size, Root - 1, Count, Before);
  }
  for (UINTN End = Count; End > 1; End--) {
    ExtSwapItems(Bytes, Bytes + (End - 1) * Size, Size);
    ExtSiftDown(Bytes, Size, 0, End - 1, Before);
  }
}

static BOOLEAN ExtHighHalfBefore(const VOID *A, const VOID *B) {
  return (*(const UINT64 *)A >> 32) < (*(const UINT64 *)B >> 32);
}

// Sorts Count 64-bit items by their high 32 bits; the low halves ride along.
// With Scratch (room for Count items) a radix sort, one pass per byte that
// the items do not all share, which keeps the order of items that tie and
// touches each item a few times only; without, the heap sort.
VOID ExtSortByHighHalf(UINT64 *Items, UINT64 *Scratch, UINTN Count) {
  if (Count < 2) {
    return;
  }
  if (Scratch == NULL) {
    ExtSortItems(Items, Count, sizeof(UINT64), ExtHighHalfBefore);
    return;
  }
  UINTN Tally[256];
  UINT64 *From = Items;
  UINT64 *To = Scratch;
  for (UINT32 Shift = 32; Shift < 64; Shift += 8) {
    ExtSetMem(Tally, 0, sizeof(Tally));
    for (UINTN Index = 0; Index < Count; Index++) {
      Tally[(From[Index] >> Shift) & 0xFF]++;
    }
    if (Tally[(From[0] >> Shift) & 0xFF] == Count) {
      continue;
    }
    UINTN Start = 0;
    for (UINTN Digit = 0; Digit < 256; Digit++) {
      UINTN Run = Tally[Digit];
      Tally[Digit] = Start;
      Start += Run;
    }
    for (UINTN Index = 0; Index < Count; Index++) {
      To[Tally[(From[Index] >> Shift) & 0xFF]++] = From[Index];
    }
    UINT64 *Swap = From;
    From = To;
    To = Swap;
  }
  if (From != Items) {
    gExtBootServices->CopyMem(Items, From, Count * sizeof(UINT64));
  }
}
