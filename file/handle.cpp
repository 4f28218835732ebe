// File handles: creation, the shared entry check, the lock level and GUID
// comparison.
#include "ext_records.h"

// Makes a handle on Node with its protocol table, counts it in the node's
// OpenCount and links it into the volume's OpenHandles.
// EFI_OUT_OF_RESOURCES, with nothing changed, when the pool has no room or
// the node's count is full (it must never wrap to an idle-looking 0).
EFI_STATUS ExtCreateHandle(EXT_NODE *Node, EXT_FILE_HANDLE **HandleOut) {
  EXT_VOLUME *Volume = Node->Volume;
  if (Node->OpenCount == 0xFFFF) {
    return EFI_OUT_OF_RESOURCES;
  }
  EXT_FILE_HANDLE *Handle = NULL;
  EFI_STATUS Status =
      ExtPoolAllocateSlots(Volume, sizeof(EXT_FILE_HANDLE), (VOID **)&Handle, TRUE);
  if (EFI_ERROR(Status)) {
    return EFI_OUT_OF_RESOURCES;
  }

  Handle->HandleStatus = EFI_SUCCESS;
  Handle->Node = Node;
  Handle->Position = 0;
  Handle->Volume = Volume;
  Handle->Protocol.Revision = EFI_FILE_PROTOCOL_REVISION;
  Handle->Protocol.Open = ExtOpen;
  Handle->Protocol.Close = ExtClose;
  Handle->Protocol.Delete = ExtDelete;
  Handle->Protocol.Read = ExtRead;
  Handle->Protocol.Write = ExtWrite;
  Handle->Protocol.GetPosition = ExtGetPosition;
  Handle->Protocol.SetPosition = ExtSetPosition;
  Handle->Protocol.GetInfo = ExtGetInfo;
  Handle->Protocol.SetInfo = ExtSetInfo;
  Handle->Protocol.Flush = ExtFlush;

  Node->OpenCount++;
  ExtListAppend(&Volume->OpenHandles, &Handle->VolumeLink);
  *HandleOut = Handle;
  return EFI_SUCCESS;
}

// The entry check of the checked members: the handle's stored status, then
// EFI_NOT_FOUND for a handle without node, then the volume's error status;
// EFI_SUCCESS when none applies.
EFI_STATUS ExtCheckHandle(EXT_FILE_HANDLE *Handle) {
  if (Handle->HandleStatus != EFI_SUCCESS) {
    return Handle->HandleStatus;
  }
  if (Handle->Node == NULL) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS VolumeStatus = Handle->Node->Volume->VolumeStatus;
  if (EFI_ERROR(VolumeStatus)) {
    return VolumeStatus;
  }
  return EFI_SUCCESS;
}

// The level at which operations that walk or fill the caches run: the
// caller's level, but at least TPL_CALLBACK, so RaiseTPL never lowers it.
EFI_TPL ExtGetLockTpl() {
  EFI_TPL Current = gExtBootServices->RaiseTPL(TPL_HIGH_LEVEL);
  gExtBootServices->RestoreTPL(Current);
  return Current > TPL_CALLBACK ? Current : TPL_CALLBACK;
}

// Compares two 16-byte values; 0 when equal, else the signed difference of
// the first differing bytes.
INTN ExtCompareMem(const VOID *A, const VOID *B) {
  const INT8 *Left = (const INT8 *)A;
  const INT8 *Right = (const INT8 *)B;
  for (UINT32 Index = 0; Index < 16; Index++) {
    if (Left[Index] != Right[Index]) {
      return (INTN)Left[Index] - (INTN)Right[Index];
    }
  }
  return 0;
}
