// Invalidation after a media change, and the final release of a volume.
#include "file/file.h"

// Detaches every open handle (which answers Reason from then on), releases
// every node and cached entry, drops the controller name text, the journal's
// block map and the block cache, and gives back the read-ahead windows.
// Always EFI_SUCCESS.
EFI_STATUS ExtInvalidateVolume(EXT_VOLUME *Volume, EFI_STATUS Reason) {
  EXT_LINK *Next = NULL;
  for (EXT_LINK *Link = Volume->OpenHandles.First; Link != NULL; Link = Next) {
    Next = Link->Next;
    EXT_FILE_HANDLE *Handle = ExtHandleFromVolumeLink(Link);
    Handle->HandleStatus = Reason;
    Handle->Node = NULL;
    ExtListUnlink(&Volume->OpenHandles, Link);
    Volume->DetachedHandles++;
  }

  // Every node stands after its parent, so a walk from the tail releases
  // children before their parents.
  EXT_LINK *Prev = NULL;
  for (EXT_LINK *Link = Volume->Nodes.Last; Link != NULL; Link = Prev) {
    Prev = Link->Prev;
    EXT_NODE *Node = ExtNodeFromVolumeLink(Link);
    Node->OpenCount = 0;
    if (Node->Entries.First != NULL) {
      ExtPurgeEntries(Node);
    }
    if (Node->IsRoot) {
      Volume->RootNode = NULL;
    }
    ExtReleaseNode(Node);
  }

  Volume->VolumeStatus = Reason;
  Volume->MediaFault = EFI_SUCCESS;
  if (Volume->ControllerName != NULL) {
    gExtBootServices->FreePool(Volume->ControllerName);
    Volume->ControllerName = NULL;
  }
  ExtJournalRelease(Volume);
  ExtCacheEmpty(Volume);
  ExtDropReadWindows(Volume);
  return EFI_SUCCESS;
}

// Invalidates the volume when a read below met a media error since its state
// was built (the layers below only record it). Every protocol member that may
// read calls this before it returns, so no caller sees state of a medium that
// is gone.
VOID ExtInvalidateOnMediaFault(EXT_VOLUME *Volume) {
  if (EFI_ERROR(Volume->MediaFault)) {
    ExtInvalidateVolume(Volume, Volume->MediaFault);
  }
}

// Gives back everything the volume still holds from the firmware: scratch
// buffer, cache arena, read-ahead windows, name index, name text, the
// journal's block map, pool pages with their descriptors, and the record
// itself.
VOID ExtFreeVolume(EXT_VOLUME *Volume) {
  ExtDropReadWindows(Volume);
  ExtDropNameIndex(Volume);
  if (Volume->ScratchBuffer != NULL) {
    ExtPoolFree(Volume, Volume->ScratchBuffer);
  }
  if (Volume->CacheArena != NULL) {
    gExtBootServices->FreePool(Volume->CacheArena);
  }
  if (Volume->ControllerName != NULL) {
    gExtBootServices->FreePool(Volume->ControllerName);
  }
  ExtJournalRelease(Volume);
  ExtPoolReleasePages(Volume);
  gExtBootServices->FreePool(Volume);
  gExtVolumeCount--;
}
