// Path lookup: resolving a path component by component from the root or a
// given node, growing the tree of nodes that later lookups reuse.
#include "dir/dir.h"

#define EXT_COMPONENT_MAX 260

static CHAR16 ExtFoldUnit(CHAR16 Unit) {
  return (Unit >= u'a' && Unit <= u'z') ? (CHAR16)(Unit - 0x20) : Unit;
}

// TRUE when the zero-terminated Name equals the Length units of Component,
// with a to z folded to upper case and nothing else folded.
BOOLEAN ExtNameMatches(const CHAR16 *Name, const CHAR16 *Component, UINT32 Length) {
  for (UINT32 Index = 0; Index < Length; Index++) {
    if (Name[Index] == 0 || ExtFoldUnit(Name[Index]) != ExtFoldUnit(Component[Index])) {
      return FALSE;
    }
  }
  return Name[Length] == 0;
}

static BOOLEAN ExtIsForbiddenUnit(CHAR16 Unit) {
  return Unit < 0x20 || Unit == u'"' || Unit == u'*' || Unit == u'/' || Unit == u':' ||
         Unit == u'<' || Unit == u'>' || Unit == u'?' || Unit == u'\\' || Unit == u'|';
}

// Trims a component in place: a run of dots only stays as it is; otherwise
// leading spaces and trailing spaces and dots go. FALSE when nothing is left
// or a forbidden unit remains.
static BOOLEAN ExtTrimComponent(CHAR16 *Component, UINT32 *Length) {
  UINT32 Count = *Length;
  BOOLEAN DotsOnly = TRUE;
  for (UINT32 Index = 0; Index < Count; Index++) {
    DotsOnly = DotsOnly && Component[Index] == u'.';
  }
  if (DotsOnly) {
    return TRUE;
  }
  UINT32 First = 0;
  while (First < Count && Component[First] == u' ') {
    First++;
  }
  while (Count > First && (Component[Count - 1] == u' ' || Component[Count - 1] == u'.')) {
    Count--;
  }
  if (Count == First) {
    return FALSE;
  }
  for (UINT32 Index = First; Index < Count; Index++) {
    if (ExtIsForbiddenUnit(Component[Index])) {
      return FALSE;
    }
    Component[Index - First] = Component[Index];
  }
  *Length = Count - First;
  Component[*Length] = 0;
  return TRUE;
}

// Finds the child named by Component under the directory Node: an existing
// child node first, then the cached entries (loaded when empty), which become
// a new child node (*Created tells). EFI_NOT_FOUND when there is none;
// EFI_VOLUME_CORRUPTED instead when the last load left something out because
// of damage; a failed load's status.
static EFI_STATUS ExtFindChild(EXT_NODE *Node, const CHAR16 *Component, UINT32 Length,
                               EXT_NODE **ChildOut, BOOLEAN *Created) {
  *Created = FALSE;
  for (EXT_LINK *Link = Node->Children.First; Link != NULL; Link = Link->Next) {
    EXT_NODE *Child = ExtNodeFromChildLink(Link);
    if (ExtNameMatches(Child->Name, Component, Length)) {
      *ChildOut = Child;
      return EFI_SUCCESS;
    }
  }
  if (Node->Entries.First == NULL) {
    EFI_STATUS Status = ExtLoadDirectory(Node);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  EXT_DIR_ENTRY *Entry = NULL;
  if (EFI_ERROR(ExtFindEntryByName(Node, Component, Length, &Entry))) {
    // The name may be in what damage left out: nothing can be said of it.
    return Node->EntriesDamaged ? EFI_VOLUME_CORRUPTED : EFI_NOT_FOUND;
  }
  if (EFI_ERROR(ExtCreateChildNode(Entry, Node, ChildOut))) {
    return EFI_NOT_FOUND;
  }
  *Created = TRUE;
  return EFI_SUCCESS;
}

// Resolves Path from the node Start (or from the root after a leading
// backslash) and sets *Found to the node reached. A node that existed before
// gets its inode image read again (through the block cache); one just made
// from a cached entry has it fresh from the directory load.
// EFI_NOT_FOUND for any path that names nothing; a failed directory load's
// status; EFI_ACCESS_DENIED when the final inode cannot be read again, and for
// an encrypted inode (its bytes and names are ciphertext) reached or searched;
// EFI_VOLUME_CORRUPTED when it fails its checksum or claims a size its map
// cannot reach.
// Found is written only on success.
EFI_STATUS ExtLookupPath(EXT_NODE *Start, const CHAR16 *Path, EXT_NODE **Found) {
  EXT_NODE *Node = Start;
  EXT_VOLUME *Volume = Node->Volume;
  // A run of separators counts as one: leading ones mean the root, a
  // trailing run is one trailing separator.
  if (Path[0] == u'\\') {
    Node = Volume->RootNode;
    while (Path[0] == u'\\') {
      Path++;
    }
  }
  UINT64 PathLength = 0;
  while (Path[PathLength] != 0) {
    PathLength++;
  }
  while (PathLength > 1 && Path[PathLength - 1] == u'\\' && Path[PathLength - 2] == u'\\') {
    PathLength--;
  }
  if (PathLength > 2 && Path[PathLength - 1] == u'\\') {
    PathLength--;
  }

  CHAR16 Component[EXT_COMPONENT_MAX + 1];
  UINT64 Position = 0;
  BOOLEAN Fresh = FALSE;
  for (;;) {
    UINT32 Length = 0;
    while (Position < PathLength && Path[Position] != u'\\') {
      if (Length == EXT_COMPONENT_MAX) {
        return EFI_NOT_FOUND;
      }
      Component[Length++] = Path[Position++];
    }
    Component[Length] = 0;
    if (Position < PathLength) {
      while (Position < PathLength && Path[Position] == u'\\') {
        Position++;
      }
      if (Position == PathLength) {
        return EFI_NOT_FOUND;
      }
    }
    if (Length == 0) {
      break;
    }
    if (!ExtTrimComponent(Component, &Length)) {
      return EFI_NOT_FOUND;
    }
    if (Length == 1 && Component[0] == u'.') {
      continue;
    }
    if (Length == 2 && Component[0] == u'.' && Component[1] == u'.') {
      if (Node->IsRoot) {
        return EFI_NOT_FOUND;
      }
      Node = Node->Parent;
      Fresh = FALSE;
      continue;
    }
    if (!ExtInodeIsDirectory(Node->Inode)) {
      return EFI_NOT_FOUND;
    }
    if (ExtInodeIsEncrypted(Node->Inode)) {
      return EFI_ACCESS_DENIED;
    }
    EXT_NODE *Child = NULL;
    EFI_STATUS Status = ExtFindChild(Node, Component, Length, &Child, &Fresh);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Node = Child;
  }

  if (!Node->IsRoot && !Fresh) {
    EFI_STATUS Status =
        ExtReadInode(Volume, ExtReadLe32(Node->DirEntryHead + EXT_DIRENT_INODE), Node->Inode);
    if (EFI_ERROR(Status)) {
      return Status == EFI_VOLUME_CORRUPTED ? Status : EFI_ACCESS_DENIED;
    }
  }
  if (ExtInodeIsEncrypted(Node->Inode)) {
    return EFI_ACCESS_DENIED;
  }
  EFI_STATUS Status = ExtCheckInodeSize(Volume, Node->Inode);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Found = Node;
  return EFI_SUCCESS;
}
