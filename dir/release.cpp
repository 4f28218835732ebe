// Releasing idle nodes and cached directory entries.
#include "dir/dir.h"

// Frees a node that no handle uses and that caches no entries.
// EFI_ACCESS_DENIED, with nothing changed, when it is still in use.
EFI_STATUS ExtReleaseNode(EXT_NODE *Node) {
  if (Node->OpenCount != 0 || Node->Entries.First != NULL) {
    return EFI_ACCESS_DENIED;
  }
  EXT_VOLUME *Volume = Node->Volume;
  ExtPoolFree(Volume, Node->Name);
  ExtListUnlink(&Volume->Nodes, &Node->VolumeLink);
  if (Node->Parent != Node) {
    ExtListUnlink(&Node->Parent->Children, &Node->ChildLink);
  }
  ExtPoolFree(Volume, Node);
  return EFI_SUCCESS;
}

// Frees every cached entry of Node, their inode images, and the name index
// over them. EFI_NOT_FOUND when the bookkeeping does not add up (no entries
// counted, or an entry without a name); that entry and those behind it stay,
// and so do the images.
EFI_STATUS ExtPurgeEntries(EXT_NODE *Node) {
  EXT_VOLUME *Volume = Node->Volume;
  if (Volume->IndexedNode == Node) {
    ExtDropNameIndex(Volume);
  }
  while (Node->Entries.First != NULL) {
    EXT_DIR_ENTRY *Entry = ExtEntryFromLink(Node->Entries.First);
    if (Volume->CachedEntryCount == 0 || Entry->Name == NULL) {
      return EFI_NOT_FOUND;
    }
    Volume->CachedEntryCount--;
    ExtListUnlink(&Node->Entries, &Entry->Link);
    ExtPoolFree(Volume, Entry);
  }
  ExtPoolFree(Volume, Node->EntryImages);
  Node->EntryImages = NULL;
  return EFI_SUCCESS;
}

// TRUE when Node is Keep or one of Keep's ancestors.
static BOOLEAN ExtIsOnPathTo(const EXT_NODE *Node, const EXT_NODE *Keep) {
  for (const EXT_NODE *Step = Keep; Step != NULL; Step = Step->Parent) {
    if (Step == Node) {
      return TRUE;
    }
    if (Step->Parent == Step) {
      break;
    }
  }
  return FALSE;
}

// Purges the cached entries of every node of the volume except Keep and its
// ancestors: the directory being loaded or walked, and the path a walk
// returns through, stay loaded. Always EFI_SUCCESS.
EFI_STATUS ExtPurgeOtherEntries(EXT_VOLUME *Volume, EXT_NODE *Keep) {
  for (EXT_LINK *Link = Volume->Nodes.First; Link != NULL; Link = Link->Next) {
    if (Volume->CachedEntryCount == 0) {
      break;
    }
    EXT_NODE *Node = ExtNodeFromVolumeLink(Link);
    if (Node->Entries.First != NULL && !ExtIsOnPathTo(Node, Keep)) {
      ExtPurgeEntries(Node);
    }
  }
  return EFI_SUCCESS;
}
