// Nodes: the root and the children made from cached entries.
#include "dir/dir.h"

// Creates the root node with inode 2 read from disk. EFI_OUT_OF_RESOURCES
// when the pool has no room, ExtReadInode's status when the inode is not read,
// EFI_VOLUME_CORRUPTED when it is not a directory.
EFI_STATUS ExtCreateRootNode(EXT_VOLUME *Volume, EXT_NODE **RootOut) {
  EXT_NODE *Root = NULL;
  EFI_STATUS Status = ExtPoolAllocate(Volume, sizeof(EXT_NODE), (VOID **)&Root, TRUE);
  if (EFI_ERROR(Status)) {
    return EFI_OUT_OF_RESOURCES;
  }
  CHAR16 *Name = NULL;
  Status = ExtPoolAllocate(Volume, sizeof(CHAR16) * 2, (VOID **)&Name, FALSE);
  if (EFI_ERROR(Status)) {
    ExtPoolFree(Volume, Root);
    return EFI_OUT_OF_RESOURCES;
  }
  Name[0] = 0;
  Root->Name = Name;
  Root->IsRoot = TRUE;
  Root->Volume = Volume;

  Status = ExtReadInode(Volume, EXT_ROOT_INODE, Root->Inode);
  if (!EFI_ERROR(Status) && !ExtInodeIsDirectory(Root->Inode)) {
    Status = EFI_VOLUME_CORRUPTED;
  }
  if (!EFI_ERROR(Status)) {
    Status = ExtCheckInodeSize(Volume, Root->Inode);
  }
  if (EFI_ERROR(Status)) {
    ExtPoolFree(Volume, Name);
    ExtPoolFree(Volume, Root);
    return Status;
  }

  ExtSetMem(Root->DirEntryHead, 0, sizeof(Root->DirEntryHead));
  ExtWriteLe32(Root->DirEntryHead + EXT_DIRENT_INODE, EXT_ROOT_INODE);
  ExtWriteLe16(Root->DirEntryHead + EXT_DIRENT_REC_LEN, 12);
  Root->DirEntryHead[EXT_DIRENT_NAME_LEN] = 1;
  Root->DirEntryHead[EXT_DIRENT_FILE_TYPE] = EXT_FT_DIR;
  Root->DirEntryHead[EXT_DIRENT_NAME] = '.';
  Root->Parent = Root;
  *RootOut = Root;
  return EFI_SUCCESS;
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
