// File handles: creation with the protocol table.
#include "file/file.h"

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
