// The check that a directory's map names each of its blocks once: a map that
// names the same blocks over and over would make a few blocks pass for a
// directory of any size.
#include "dir/dir.h"

// Runs collected on the stack before a larger array is taken from the pool.
#define EXT_INLINE_RUNS 32

struct EXT_BLOCK_RUN {
  UINT64 Start;
  UINT64 Length;
};

// Run order: by first block.
static BOOLEAN ExtRunBefore(const VOID *A, const VOID *B) {
  return ((const EXT_BLOCK_RUN *)A)->Start < ((const EXT_BLOCK_RUN *)B)->Start;
}

// Appends a run, joining it to the last one when it continues it; the array
// doubles in the firmware pool when full. EFI_OUT_OF_RESOURCES when it
// cannot grow.
static EFI_STATUS ExtAddRun(EXT_BLOCK_RUN **Runs, UINTN *Count, UINTN *Capacity,
                            EXT_BLOCK_RUN *Inline, UINT64 Start, UINT64 Length) {
  EXT_BLOCK_RUN *Last = *Count != 0 ? &(*Runs)[*Count - 1] : NULL;
  if (Last != NULL && Last->Start + Last->Length == Start) {
    Last->Length += Length;
    return EFI_SUCCESS;
  }
  if (*Count == *Capacity) {
    EXT_BLOCK_RUN *Larger = NULL;
    if (EFI_ERROR(gExtBootServices->AllocatePool(
            EfiBootServicesData, *Capacity * 2 * sizeof(EXT_BLOCK_RUN), (VOID **)&Larger))) {
      return EFI_OUT_OF_RESOURCES;
    }
    gExtBootServices->CopyMem(Larger, *Runs, *Count * sizeof(EXT_BLOCK_RUN));
    if (*Runs != Inline) {
      gExtBootServices->FreePool(*Runs);
    }
    *Runs = Larger;
    *Capacity *= 2;
  }
  (*Runs)[*Count].Start = Start;
  (*Runs)[*Count].Length = Length;
  *Count += 1;
  return EFI_SUCCESS;
}

// Maps the Size bytes of the directory that Reader is open on and answers
// EFI_VOLUME_CORRUPTED when two of its blocks are the same physical block.
// Holes are no blocks, and a directory kept inside its inode has none. A block that cannot be mapped ends the check with
// EFI_SUCCESS, leaving it to the walk, which may end before it; a media error
// is returned. EFI_OUT_OF_RESOURCES when the runs
// cannot be held. Costs one map walk and a sort of the runs.
EFI_STATUS ExtCheckDirectoryBlocks(EXT_FILE_HANDLE *Reader, UINT64 Size) {
  if (ExtInodeHasInlineData(Reader->Node->Inode)) {
    return EFI_SUCCESS;
  }
  UINT64 BlockSize = Reader->Volume->BlockSize;
  UINT64 Blocks = Size / BlockSize + (Size % BlockSize != 0 ? 1 : 0);
  EXT_BLOCK_RUN Inline[EXT_INLINE_RUNS];
  EXT_BLOCK_RUN *Runs = Inline;
  UINTN Count = 0;
  UINTN Capacity = EXT_INLINE_RUNS;
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINT64 Logical = 0; Logical < Blocks;) {
    UINT64 Start = 0;
    UINT64 Length = 0;
    Status = ExtMapRun(Reader, Logical, Blocks - Logical, &Start, &Length);
    if (EFI_ERROR(Status)) {
      if (!ExtIsMediaError(Status)) {
        Status = EFI_SUCCESS;
      }
      break;
    }
    Logical += Length;
    if (Start != 0) {
      Status = ExtAddRun(&Runs, &Count, &Capacity, Inline, Start, Length);
      if (EFI_ERROR(Status)) {
        break;
      }
    }
  }
  if (!EFI_ERROR(Status)) {
    ExtSortItems(Runs, Count, sizeof(EXT_BLOCK_RUN), ExtRunBefore);
    for (UINTN Index = 1; Index < Count; Index++) {
      if (Runs[Index].Start < Runs[Index - 1].Start + Runs[Index - 1].Length) {
        Status = EFI_VOLUME_CORRUPTED;
        break;
      }
    }
  }
  if (Runs != Inline) {
    gExtBootServices->FreePool(Runs);
  }
  return Status;
}
