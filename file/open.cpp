// The Open member: a new handle on the node a path names.
#include "file/file.h"

// The Open member. Write modes are refused on the read-only volume; only the
// read mode opens. EFI_INVALID_PARAMETER for an unknown mode or no NewHandle;
// the entry check's status; EFI_WRITE_PROTECTED; EFI_NOT_FOUND for no name or
// unknown attributes; otherwise the lookup's or the handle creation's
// status. NewHandle is written only on success.
EFI_STATUS EFIAPI ExtOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                          CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes) {
  EXT_FILE_HANDLE *Handle = (EXT_FILE_HANDLE *)This;
  if ((OpenMode != EFI_FILE_MODE_READ &&
       OpenMode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) &&
       OpenMode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE)) ||
      NewHandle == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  EFI_TPL OldTpl = gExtBootServices->RaiseTPL(ExtGetLockTpl());
  EFI_STATUS Status = ExtCheckHandle(Handle);
  if (EFI_ERROR(Status)) {
    // Nothing more to do.
  } else if (Handle->Node->Volume->ReadOnly && (OpenMode & EFI_FILE_MODE_WRITE) != 0) {
    Status = EFI_WRITE_PROTECTED;
  } else if (FileName == NULL || (Attributes & ~EFI_FILE_VALID_ATTR) != 0) {
    Status = EFI_NOT_FOUND;
  } else {
    EXT_NODE *Node = NULL;
    Status = ExtLookupPath(Handle->Node, FileName, &Node);
    EXT_FILE_HANDLE *Created = NULL;
    if (!EFI_ERROR(Status)) {
      Status = ExtCreateHandle(Node, &Created);
    }
    if (!EFI_ERROR(Status)) {
      *NewHandle = &Created->Protocol;
    }
  }
  ExtInvalidateOnMediaFault(Handle->Volume);
  gExtBootServices->RestoreTPL(OldTpl);
  return Status;
}
