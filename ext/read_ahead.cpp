// Read-ahead: a few windows of file bytes per volume, so that small Reads
// that follow each other are served from memory with one disk request per
// physically contiguous run of a window. Windows belong to the volume, not to
// handles: every handle on a file shares them, and they go with the medium.
#include "ext/ext.h"

// The inode number a handle's file is known by in the windows.
static UINT32 ExtHandleInodeNumber(const EXT_FILE_HANDLE *Handle) {
  return ExtReadLe32(Handle->Node->DirEntryHead + EXT_DIRENT_INODE);
}

// The window of the file that holds byte Position, or NULL.
static EXT_READ_WINDOW *ExtFindWindow(EXT_VOLUME *Volume, UINT32 InodeNumber, UINT64 Position) {
  for (UINT32 Index = 0; Index < EXT_READ_WINDOWS; Index++) {
    EXT_READ_WINDOW *Window = &Volume->Windows[Index];
    if (Window->InodeNumber == InodeNumber && Position >= Window->Start &&
        Position - Window->Start < Window->Bytes) {
      return Window;
    }
  }
  return NULL;
}

// The window of the file that ends with a failure at byte Position, or NULL.
static EXT_READ_WINDOW *ExtFindFailedEnd(EXT_VOLUME *Volume, UINT32 InodeNumber,
                                         UINT64 Position) {
  for (UINT32 Index = 0; Index < EXT_READ_WINDOWS; Index++) {
    EXT_READ_WINDOW *Window = &Volume->Windows[Index];
    if (Window->InodeNumber == InodeNumber && EFI_ERROR(Window->EndStatus) &&
        Window->Start + Window->Bytes == Position) {
      return Window;
    }
  }
  return NULL;
}

// EFI_SUCCESS while the medium the volume was mounted from is still there;
// EFI_NO_MEDIA or EFI_MEDIA_CHANGED otherwise. Bytes kept in memory must not
// outlive their medium, and serving them does not ask the disk.
static EFI_STATUS ExtCheckMedium(EXT_VOLUME *Volume) {
  EFI_BLOCK_IO_MEDIA *Media = Volume->BlockIo->Media;
  if (!Media->MediaPresent) {
    return EFI_NO_MEDIA;
  }
  return Media->MediaId == Volume->MediaId ? EFI_SUCCESS : EFI_MEDIA_CHANGED;
}

// Fills the least recently used window with the file's bytes from the block
// holding the handle's position on, up to the window's size or the end of the
// file (ExtReadRuns: one disk request per run or per short runs joined,
// zeros for holes). A mapping or disk failure after the position shortens the
// window and is kept as its EndStatus. Returns the window, or
// EFI_OUT_OF_RESOURCES when it has no memory, or the failure that leaves no
// byte at the position (a media error among them).
static EFI_STATUS ExtFillWindow(EXT_FILE_HANDLE *Handle, UINT32 InodeNumber,
                                EXT_READ_WINDOW **WindowOut) {
  EXT_VOLUME *Volume = Handle->Volume;
  UINT64 BlockSize = Volume->BlockSize;
  EXT_READ_WINDOW *Window = &Volume->Windows[0];
  for (UINT32 Index = 1; Index < EXT_READ_WINDOWS; Index++) {
    if (Volume->Windows[Index].LastUse < Window->LastUse) {
      Window = &Volume->Windows[Index];
    }
  }
  if (Window->Data == NULL) {
    EFI_STATUS Status = gExtBootServices->AllocatePool(
        EfiBootServicesData, EXT_READ_WINDOW_BYTES + EXT_READ_WINDOW_SPARE, (VOID **)&Window->Data);
    if (EFI_ERROR(Status) || Window->Data == NULL) {
      Window->Data = NULL;
      return EFI_OUT_OF_RESOURCES;
    }
  }
  Window->InodeNumber = 0;
  Window->LastUse = ++Volume->WindowClock;

  UINT64 Position = Handle->Position;
  UINT64 Start = Position - Position % BlockSize;
  UINT64 Wanted = ExtInodeSize(Handle->Node->Inode) - Start;
  if (Wanted > EXT_READ_WINDOW_BYTES) {
    Wanted = EXT_READ_WINDOW_BYTES;
  }
  UINT64 Filled = 0;
  EFI_STATUS Status =
      ExtReadRuns(Handle, Start, Window->Data, Wanted, EXT_READ_WINDOW_SPARE, &Filled);
  if (EFI_ERROR(Status) && ExtIsMediaError(Status)) {
    // Bytes of a medium that is gone are not kept.
    return Status;
  }
  if (Start + Filled <= Position) {
    return EFI_ERROR(Status) ? Status : EFI_END_OF_FILE;
  }
  Window->InodeNumber = InodeNumber;
  Window->Start = Start;
  Window->Bytes = Filled;
  Window->EndStatus = Status;
  *WindowOut = Window;
  return EFI_SUCCESS;
}

// Serves up to Wanted bytes at the handle's position from the windows into
// Buffer and advances the position by them; *Served tells how many. A Read
// smaller than a window that starts inside a window, or goes on where the
// handle's last Read ended, is served whole, filling windows as it goes;
// a larger Read takes what the windows already hold from its position on and
// fills none; any other Read is left to the caller (*Served 0, EFI_SUCCESS),
// as is the rest of one when no window memory is had. A changed or missing
// medium is recorded as the volume's MediaFault and answered. A failure met while
// filling is answered, with the bytes before it served, by the Read that
// reaches its place, just as a Read straight from the disk would meet it; the
// window is then dropped, so the next Read tries again.
EFI_STATUS ExtReadAhead(EXT_FILE_HANDLE *Handle, UINT8 *Buffer, UINT64 Wanted, UINT64 *Served) {
  EXT_VOLUME *Volume = Handle->Volume;
  *Served = 0;
  if (Wanted == 0) {
    return EFI_SUCCESS;
  }
  UINT32 InodeNumber = ExtHandleInodeNumber(Handle);
  EXT_READ_WINDOW *Window = ExtFindWindow(Volume, InodeNumber, Handle->Position);
  BOOLEAN Fills = Wanted < EXT_READ_WINDOW_BYTES;
  if (Window == NULL && (!Fills || Handle->Position != Handle->ReadEnd)) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = ExtCheckMedium(Volume);
  if (EFI_ERROR(Status)) {
    ExtNoteMediaFault(Volume, Status);
    return Status;
  }

  while (*Served < Wanted) {
    if (Window == NULL) {
      if (!Fills) {
        // The disk serves the rest, straight into the caller's buffer.
        return EFI_SUCCESS;
      }
      Window = ExtFindFailedEnd(Volume, InodeNumber, Handle->Position);
      if (Window != NULL) {
        Status = Window->EndStatus;
        Window->InodeNumber = 0;
        return Status;
      }
      Status = ExtFillWindow(Handle, InodeNumber, &Window);
      if (Status == EFI_OUT_OF_RESOURCES) {
        return EFI_SUCCESS;
      }
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
    UINT64 Offset = Handle->Position - Window->Start;
    UINT64 Chunk = Window->Bytes - Offset;
    if (Chunk > Wanted - *Served) {
      Chunk = Wanted - *Served;
    }
    ExtCopyForward(Buffer + *Served, Window->Data + Offset, (UINTN)Chunk);
    Window->LastUse = ++Volume->WindowClock;
    *Served += Chunk;
    Handle->Position += Chunk;
    Window = ExtFindWindow(Volume, InodeNumber, Handle->Position);
  }
  return EFI_SUCCESS;
}

// Gives every window's memory back and forgets what they held.
VOID ExtDropReadWindows(EXT_VOLUME *Volume) {
  for (UINT32 Index = 0; Index < EXT_READ_WINDOWS; Index++) {
    EXT_READ_WINDOW *Window = &Volume->Windows[Index];
    if (Window->Data != NULL) {
      gExtBootServices->FreePool(Window->Data);
    }
    ExtSetMem(Window, 0, sizeof(*Window));
  }
  Volume->WindowClock = 0;
}
