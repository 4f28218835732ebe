// GetPosition and the members that would change the medium, all refused.
#include "file/file.h"

// Stores a file handle's byte position. EFI_INVALID_PARAMETER for a NULL
// Position, the entry check's status, or EFI_UNSUPPORTED on a directory.
EFI_STATUS EFIAPI ExtGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  EXT_FILE_HANDLE *Handle = (EXT_FILE_HANDLE *)This;
  if (Position == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = ExtCheckHandle(Handle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (ExtInodeIsDirectory(Handle->Node->Inode)) {
    return EFI_UNSUPPORTED;
  }
  *Position = Handle->Position;
  return EFI_SUCCESS;
}

// Deletes nothing: closes the handle as Close does and answers
// EFI_WARN_DELETE_FAILURE.
EFI_STATUS EFIAPI ExtDelete(EFI_FILE_PROTOCOL *This) {
  ExtClose(This);
  return EFI_WARN_DELETE_FAILURE;
}

// Refuses: EFI_WRITE_PROTECTED for a file, EFI_UNSUPPORTED for a directory,
// the stored status for a detached handle.
EFI_STATUS EFIAPI ExtWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  (VOID) BufferSize;
  (VOID) Buffer;
  EXT_FILE_HANDLE *Handle = (EXT_FILE_HANDLE *)This;
  if (Handle->Node == NULL) {
    return EFI_ERROR(Handle->HandleStatus) ? Handle->HandleStatus : EFI_NOT_FOUND;
  }
  return ExtInodeIsDirectory(Handle->Node->Inode) ? EFI_UNSUPPORTED : EFI_WRITE_PROTECTED;
}

// Refuses: EFI_WRITE_PROTECTED for the three information types a file system
// knows, EFI_UNSUPPORTED for any other, EFI_INVALID_PARAMETER for no type.
EFI_STATUS EFIAPI ExtSetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType,
                             UINTN BufferSize, VOID *Buffer) {
  (VOID) This;
  (VOID) BufferSize;
  (VOID) Buffer;
  if (InformationType == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (ExtCompareMem(InformationType, &gEfiFileInfoGuid) == 0 ||
      ExtCompareMem(InformationType, &gEfiFileSystemInfoGuid) == 0 ||
      ExtCompareMem(InformationType, &gEfiFileSystemVolumeLabelInfoIdGuid) == 0) {
    return EFI_WRITE_PROTECTED;
  }
  return EFI_UNSUPPORTED;
}

// Refuses: EFI_WRITE_PROTECTED on a read-only volume (every mounted one),
// EFI_ACCESS_DENIED otherwise, the stored status for a detached handle.
EFI_STATUS EFIAPI ExtFlush(EFI_FILE_PROTOCOL *This) {
  EXT_FILE_HANDLE *Handle = (EXT_FILE_HANDLE *)This;
  if (Handle->Node == NULL) {
    return EFI_ERROR(Handle->HandleStatus) ? Handle->HandleStatus : EFI_NOT_FOUND;
  }
  return Handle->Node->Volume->ReadOnly ? EFI_WRITE_PROTECTED : EFI_ACCESS_DENIED;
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
