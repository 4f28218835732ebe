// The Read member: file bytes, or the next directory entry.
#include "ext_records.h"

// Reads file bytes at the handle's position into Buffer. EFI_INVALID_PARAMETER
// for a missing size or buffer, the entry check's status, or the file read's
// status with *BufferSize set to the bytes delivered.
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
    Status = EFI_UNSUPPORTED;
  } else {
    Status = ExtReadFileData(Handle, Buffer, BufferSize);
  }
  gExtBootServices->RestoreTPL(OldTpl);
  return Status;
}
