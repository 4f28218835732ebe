// Open: resolving a path component by component from the root or a handle's
// node, growing the tree of nodes that later lookups reuse.
#include "ext_records.h"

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

// Makes a child node of Parent from a cached entry and links it into the
// parent's Children and the volume's Nodes. The pool's status when it fails.
EFI_STATUS ExtCreateChildNode(EXT_DIR_ENTRY *Entry, EXT_NODE *Parent, EXT_NODE **NodeOut) {
  EXT_VOLUME *Volume = Parent->Volume;
  EXT_NODE *Node = NULL;
  EFI_STATUS Status = ExtPoolAllocateSlots(Volume, sizeof(EXT_NODE), (VOID **)&Node, TRUE);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 NameBytes = (UINT32)Entry->DirEntryHead[EXT_DIRENT_NAME_LEN] * 2 + 2;
  CHAR16 *Name = NULL;
  Status = ExtPoolAllocate(Volume, NameBytes, (VOID **)&Name, FALSE);
  if (EFI_ERROR(Status)) {
    ExtPoolFree(Volume, Node);
    return Status;
  }
  Node->Volume = Volume;
  Node->IsRoot = FALSE;
  gExtBootServices->CopyMem(Node->DirEntryHead, Entry->DirEntryHead, EXT_DIRENT_HEAD_SIZE);
  gExtBootServices->CopyMem(Node->Inode, (VOID *)Entry->Inode, EXT_INODE_IMAGE_SIZE);
  gExtBootServices->CopyMem(Name, Entry->Name, NameBytes);
  Node->Name = Name;
  Node->Parent = Parent;
  ExtListAppend(&Parent->Children, &Node->ChildLink);
  ExtListAppend(&Volume->Nodes, &Node->VolumeLink);
  *NodeOut = Node;
  return EFI_SUCCESS;
}

// Finds the child named by Component under the directory Node: an existing
// child node first, then the cached entries (loaded when empty), which become
// a new child node (*Created tells). EFI_NOT_FOUND when there is none; a
// failed load's status.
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
  if (EFI_ERROR(ExtFindEntryByName(Node, Component, Length, &Entry)) ||
      EFI_ERROR(ExtCreateChildNode(Entry, Node, ChildOut))) {
    return EFI_NOT_FOUND;
  }
  *Created = TRUE;
  return EFI_SUCCESS;
}

// Resolves Path from the handle's node (or from the root after a leading
// backslash) and makes a new handle on the node reached. A node that existed
// before gets its inode image read again (through the block cache); one just
// made from a cached entry has it fresh from the directory load.
// EFI_NOT_FOUND for any path that names nothing; a failed directory load's
// status; EFI_ACCESS_DENIED when the final inode cannot be read again, and for
// an encrypted inode (its bytes and names are ciphertext) reached or searched;
// the handle creation's status. NewHandle is written only on success.
EFI_STATUS ExtLookupPath(EXT_FILE_HANDLE *Handle, const CHAR16 *Path,
                         EFI_FILE_PROTOCOL **NewHandle) {
  EXT_NODE *Node = Handle->Node;
  EXT_VOLUME *Volume = Node->Volume;
  if (Path[0] == u'\\') {
    Node = Volume->RootNode;
    Path++;
  }
  UINT64 PathLength = 0;
  while (Path[PathLength] != 0) {
    PathLength++;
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
      Position++;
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
    if (EFI_ERROR(ExtReadInode(Volume, ExtReadLe32(Node->DirEntryHead + EXT_DIRENT_INODE),
                               Node->Inode))) {
      return EFI_ACCESS_DENIED;
    }
  }
  if (ExtInodeIsEncrypted(Node->Inode)) {
    return EFI_ACCESS_DENIED;
  }
  EXT_FILE_HANDLE *Created = NULL;
  EFI_STATUS Status = ExtCreateHandle(Node, &Created);
  if (!EFI_ERROR(Status)) {
    *NewHandle = &Created->Protocol;
  }
  return Status;
}

// The Open member. Write modes are refused on the read-only volume; only the
// read mode opens. EFI_INVALID_PARAMETER for an unknown mode or no NewHandle;
// the entry check's status; EFI_WRITE_PROTECTED; EFI_NOT_FOUND for no name or
// unknown attributes; otherwise the lookup's status.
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
    Status = ExtLookupPath(Handle, FileName, NewHandle);
  }
  gExtBootServices->RestoreTPL(OldTpl);
  return Status;
}
