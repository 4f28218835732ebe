// The Read member: file bytes, or the next directory entry.
#include "file/file.h"

// Returns the EFI_FILE_INFO of the cached entry whose ordinal is the handle's
// position and advances it; at the end BufferSize 0 and EFI_SUCCESS. The
// directory load's status, or EFI_BUFFER_TOO_SMALL with the size needed.
static EFI_STATUS ExtReadDirectoryEntry(EXT_FILE_HANDLE *Handle, UINTN *BufferSize, VOID *Buffer) {
  EXT_NODE *Node = Handle->Node;
  if (Node->Entries.First == NULL) {
    EFI_STATUS Status = ExtLoadDirectory(Node);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  // The entry remembered by the last Read, when it is still in the list and
  // still the one asked for; otherwise a walk from the start.
  EXT_DIR_ENTRY *Entry = NULL;
  if (Handle->Cursor != NULL && Handle->CursorGeneration == Node->EntriesGeneration &&
      Handle->Cursor->Index == (UINT32)Handle->Position) {
    Entry = Handle->Cursor;
  } else {
    for (EXT_LINK *Link = Node->Entries.First; Link != NULL; Link = Link->Next) {
      if (ExtEntryFromLink(Link)->Index == (UINT32)Handle->Position) {
        Entry = ExtEntryFromLink(Link);
        break;
      }
    }
  }
  if (Entry == NULL) {
    *BufferSize = 0;
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = ExtFillEntryInfo(Entry, Node->Volume, BufferSize, (EFI_FILE_INFO *)Buffer);
  if (!EFI_ERROR(Status)) {
    Handle->Position++;
    Handle->Cursor = Entry->Link.Next != NULL ? ExtEntryFromLink(Entry->Link.Next) : NULL;
    Handle->CursorGeneration = Node->EntriesGeneration;
  }
  return Status;
}

// The Read member: file bytes at the handle's position, or the next entry of a
// directory. EFI_INVALID_PARAMETER for a missing size or buffer, the entry
// check's status, otherwise the file or directory read's status.
EFI_STATUS EFIAPI ExtRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  EXT_FILE_HANDLE *Handle = (EXT_FILE_HANDLE *)This;
  if (BufferSize == NULL || (Buffer == NULL && *BufferSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = ExtCheckHandle(Handle);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  EFI_TPL OldTpl = gExtBootServices->RaiseTPL(ExtGetLockTpl());
  if (ExtInodeIsDirectory(Handle->Node->Inode)) {
    Status = ExtReadDirectoryEntry(Handle, BufferSize, Buffer);
  } else {
    UINT64 Size = *BufferSize;
    Status = ExtReadFileData(Handle, Buffer, &Size);
    *BufferSize = (UINTN)Size;
  }
  ExtInvalidateOnMediaFault(Handle->Volume);
  gExtBootServices->RestoreTPL(OldTpl);
  return Status;
}
