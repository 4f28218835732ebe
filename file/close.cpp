// Close: releasing a handle and trimming the volume's caches.
#include "file/file.h"

// Gives the handle record back to its volume's pool.
VOID ExtReleaseHandleMemory(EXT_FILE_HANDLE *Handle) {
  ExtPoolFree(Handle->Volume, Handle);
}

// Takes back the memory of a handle that invalidation detached. When Stop has
// already retired the volume and this was its last detached handle, the
// volume's remaining memory goes too.
static VOID ExtReleaseDetachedHandle(EXT_FILE_HANDLE *Handle) {
  EXT_VOLUME *Volume = Handle->Volume;
  ExtReleaseHandleMemory(Handle);
  Volume->DetachedHandles--;
  if (Volume->Retired && Volume->DetachedHandles == 0) {
    ExtFreeVolume(Volume);
  }
}

// Drops idle leaf nodes (when more than 32 exist) and the cached entries of
// every directory but Keep and its ancestors, once more than 200 entries are
// cached.
static VOID ExtTrimCaches(EXT_VOLUME *Volume, EXT_NODE *Keep) {
  if (Volume->CachedEntryCount <= EXT_TRIM_ENTRY_THRESHOLD) {
    return;
  }
  if (Volume->Nodes.Count > EXT_TRIM_NODE_THRESHOLD) {
    EXT_LINK *Next = NULL;
    for (EXT_LINK *Link = Volume->Nodes.First; Link != NULL; Link = Next) {
      Next = Link->Next;
      EXT_NODE *Node = ExtNodeFromVolumeLink(Link);
      if (Node->OpenCount == 0 && Node->Entries.First == NULL && !Node->IsRoot &&
          Node->Children.First == NULL) {
        ExtReleaseNode(Node);
      }
    }
  }
  ExtPurgeOtherEntries(Volume, Keep);
}

// The Close member: releases the handle and trims the caches. A handle that
// invalidation detached only gives its memory back. Always EFI_SUCCESS.
EFI_STATUS EFIAPI ExtClose(EFI_FILE_PROTOCOL *This) {
  EXT_FILE_HANDLE *Handle = (EXT_FILE_HANDLE *)This;
  EFI_TPL OldTpl = gExtBootServices->RaiseTPL(ExtGetLockTpl());

  EXT_NODE *Node = Handle->Node;
  if (Node == NULL) {
    ExtReleaseDetachedHandle(Handle);
  } else {
    EXT_VOLUME *Volume = Node->Volume;
    ExtListUnlink(&Volume->OpenHandles, &Handle->VolumeLink);
    ExtReleaseHandleMemory(Handle);
    ExtTrimCaches(Volume, Node->Parent);
    Node->OpenCount--;
  }

  gExtBootServices->RestoreTPL(OldTpl);
  return EFI_SUCCESS;
}
