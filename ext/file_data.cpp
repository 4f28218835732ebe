// File positions and reading file bytes at a handle's position.
#include "ext_records.h"

// The run of the handle's file that starts at logical block Logical: Start is
// its first physical block (0 for a hole, which reads as zeros) and Length its
// size in blocks, 1 to MaxBlocks. Block-map runs gather physically contiguous
// blocks and end before a block whose mapping fails, so the blocks ahead of it
// are still read. Returns the mapping's failure status for the first block, or
// a media error met on the way (the handle is detached then).
EFI_STATUS ExtMapRun(EXT_FILE_HANDLE *Handle, UINT64 Logical, UINT64 MaxBlocks, UINT64 *Start,
                     UINT64 *Length) {
  if (ExtInodeUsesExtents(Handle->Node->Inode)) {
    return ExtNextExtent(Handle, &Logical, MaxBlocks, Start, Length);
  }
  return ExtMapBlockRun(Handle, Logical, MaxBlocks, Start, Length);
}

// Reads *Size bytes at the handle's position: what the read-ahead windows
// serve, then run by run, mapped runs straight from the disk into Buffer and
// holes as zeros. Advances the position by what was delivered and sets *Size
// to it. On failure returns the mapping's or the disk's status with *Size
// holding the bytes delivered before it. Inline files are read by
// ExtReadInlineData.
EFI_STATUS ExtReadData(EXT_FILE_HANDLE *Handle, VOID *Buffer, UINT64 *Size) {
  if (ExtInodeHasInlineData(Handle->Node->Inode)) {
    return ExtReadInlineData(Handle, Buffer, Size);
  }
  EXT_VOLUME *Volume = Handle->Volume;
  UINT64 BlockSize = Volume->BlockSize;
  UINT8 *Destination = (UINT8 *)Buffer;
  UINT64 Remaining = *Size;
  UINT64 Total = 0;
  EFI_STATUS Status = ExtReadAhead(Handle, Destination, Remaining, &Total);
  if (EFI_ERROR(Status)) {
    Handle->ReadEnd = Handle->Position;
    *Size = Total;
    return Status;
  }
  Destination += Total;
  Remaining -= Total;

  while (Remaining != 0) {
    UINT64 Logical = Handle->Position / BlockSize;
    UINT64 Offset = Handle->Position % BlockSize;
    UINT64 Start = 0;
    UINT64 Length = 0;
    Status = ExtMapRun(Handle, Logical, Remaining / BlockSize + 2, &Start, &Length);
    if (EFI_ERROR(Status)) {
      break;
    }
    UINT64 Chunk = Length * BlockSize - Offset;
    if (Chunk > Remaining) {
      Chunk = Remaining;
    }
    if (Start == 0) {
      ExtSetMem(Destination, 0, (UINTN)Chunk);
    } else {
      // A media error here detaches the handle; only its own memory
      // (Position) is touched after that.
      Status = ExtReadDisk(Volume, Destination, Start * BlockSize + Offset, Chunk,
                           EXT_CACHE_CLASS_DIRECT);
      if (EFI_ERROR(Status)) {
        break;
      }
    }
    Destination += Chunk;
    Total += Chunk;
    Remaining -= Chunk;
    Handle->Position += Chunk;
  }
  Handle->ReadEnd = Handle->Position;
  *Size = Total;
  return Status;
}

// Reads at the handle's position, clamped to the file size. At the end of the
// file: 0 bytes and EFI_SUCCESS; beyond it: 0 bytes and EFI_DEVICE_ERROR.
// Otherwise as ExtReadData.
EFI_STATUS ExtReadFileData(EXT_FILE_HANDLE *Handle, VOID *Buffer, UINT64 *Size) {
  UINT64 FileSize = ExtInodeSize(Handle->Node->Inode);
  UINT64 Position = Handle->Position;
  if (Position < FileSize) {
    if (*Size > FileSize - Position) {
      *Size = FileSize - Position;
    }
    return ExtReadData(Handle, Buffer, Size);
  }
  *Size = 0;
  return Position == FileSize ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// The SetPosition member. Files accept any position (all ones means the end
// of the file); directories only 0, which restarts their enumeration, and
// answer EFI_UNSUPPORTED for anything else. The entry check's status first.
EFI_STATUS EFIAPI ExtSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  EXT_FILE_HANDLE *Handle = (EXT_FILE_HANDLE *)This;
  EFI_STATUS Status = ExtCheckHandle(Handle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (ExtInodeIsDirectory(Handle->Node->Inode)) {
    if (Position != 0) {
      return EFI_UNSUPPORTED;
    }
    Handle->Position = 0;
    return EFI_SUCCESS;
  }
  EFI_TPL OldTpl = gExtBootServices->RaiseTPL(ExtGetLockTpl());
  Handle->Position =
      Position == 0xFFFFFFFFFFFFFFFFULL ? ExtInodeSize(Handle->Node->Inode) : Position;
  gExtBootServices->RestoreTPL(OldTpl);
  return EFI_SUCCESS;
}
