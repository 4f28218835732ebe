// Sorting arrays of records in place: heap sort, so no memory is taken, no
// recursion is used and the worst case stays n log n whatever the input.
#include "ext_records.h"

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
