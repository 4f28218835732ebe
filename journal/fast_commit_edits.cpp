// What the inode and dentry tags do to the volume, done on in-memory copies
// of the blocks they touch: an inode record replaced, directory entries added
// or removed in blocks that have room (the range tags are in
// fast_commit_extents.cpp). What these copies cannot express sets
// the replay's Failure, and the whole area is then left unreplayed.
#include "journal/journal.h"

// The in-memory copy of volume block Block the replay has made, or NULL.
static UINT8 *ExtFastCommitCopyOf(const EXT_FAST_COMMIT *Fc, UINT64 Block) {
  for (UINT32 Index = 0; Index < Fc->BlockCount; Index++) {
    if (Fc->Blocks[Index].Block == Block) {
      return Fc->Blocks[Index].Data;
    }
  }
  return NULL;
}

// The in-memory copy of volume block Block, read on first use as the volume
// reads after the main journal. EFI_VOLUME_CORRUPTED for a block outside the
// volume, EFI_OUT_OF_RESOURCES, or the read's failure.
EFI_STATUS ExtFastCommitBlock(EXT_FAST_COMMIT *Fc, UINT64 Block, UINT8 **Data) {
  *Data = ExtFastCommitCopyOf(Fc, Block);
  if (*Data != NULL) {
    return EFI_SUCCESS;
  }
  EXT_VOLUME *Volume = Fc->Volume;
  if (Block >= ExtVolumeBlockCount(Volume)) {
    return EFI_VOLUME_CORRUPTED;
  }
  EFI_STATUS Status = ExtJournalGrow((VOID **)&Fc->Blocks, &Fc->BlockCapacity, Fc->BlockCount,
                                     sizeof(EXT_FAST_COMMIT_BLOCK));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT8 *Copy = NULL;
  Status = gExtBootServices->AllocatePool(EfiBootServicesData, Volume->BlockSize, (VOID **)&Copy);
  if (EFI_ERROR(Status) || Copy == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = ExtJournalRead(Volume, Block * Volume->BlockSize, Volume->BlockSize, Copy);
  if (EFI_ERROR(Status)) {
    gExtBootServices->FreePool(Copy);
    return Status;
  }
  Fc->Blocks[Fc->BlockCount].Block = Block;
  Fc->Blocks[Fc->BlockCount].Data = Copy;
  Fc->BlockCount++;
  *Data = Copy;
  return EFI_SUCCESS;
}

// The on-disk record of inode InodeNumber in its block's in-memory copy, and
// the record's size. EFI_VOLUME_CORRUPTED for a record that crosses a block,
// else as ExtLocateInode and ExtFastCommitBlock.
EFI_STATUS ExtFastCommitInode(EXT_FAST_COMMIT *Fc, UINT32 InodeNumber, UINT8 **Record,
                              UINT32 *RecordSize) {
  UINT64 Offset = 0;
  EFI_STATUS Status = ExtLocateInode(Fc->Volume, InodeNumber, &Offset, RecordSize);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 BlockSize = Fc->Volume->BlockSize;
  UINT32 Within = (UINT32)(Offset % BlockSize);
  if (*RecordSize < EXT_GOOD_OLD_INODE_SIZE || Within + *RecordSize > BlockSize) {
    return EFI_VOLUME_CORRUPTED;
  }
  UINT8 *Data = NULL;
  Status = ExtFastCommitBlock(Fc, Offset / BlockSize, &Data);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Record = Data + Within;
  return EFI_SUCCESS;
}

// Records why the area cannot be replayed in full (the first reason stays).
// Returns EFI_UNSUPPORTED, which ends the replay.
EFI_STATUS ExtFastCommitFail(EXT_FAST_COMMIT *Fc, const CHAR8 *Reason) {
  if (Fc->Failure == NULL) {
    Fc->Failure = Reason;
  }
  return EFI_UNSUPPORTED;
}

// The failure of looking up an inode or block, as the replay reports it: a
// media error or EFI_OUT_OF_RESOURCES is passed on, anything else means the
// tag names what the volume does not hold.
EFI_STATUS ExtFastCommitLookupFailed(EXT_FAST_COMMIT *Fc, EFI_STATUS Status) {
  if (ExtIsMediaError(Status) || Status == EFI_OUT_OF_RESOURCES) {
    return Status;
  }
  return ExtFastCommitFail(Fc, "the fast-commit area was not replayed: a tag names an inode or "
                               "block the volume does not hold");
}

// The inode tag: the logged record replaces the inode's, but for i_block, which
// the range tags keep up to date (an extent inode without a tree there gets an
// empty one) and which inline data takes from the log. Length is the logged
// record's size, checked against the volume's record size here.
EFI_STATUS ExtFastCommitInodeTag(EXT_FAST_COMMIT *Fc, UINT32 InodeNumber, const UINT8 *Logged,
                                 UINT32 Length) {
  UINT8 *Record = NULL;
  UINT32 RecordSize = 0;
  EFI_STATUS Status = ExtFastCommitInode(Fc, InodeNumber, &Record, &RecordSize);
  if (EFI_ERROR(Status)) {
    return ExtFastCommitLookupFailed(Fc, Status);
  }
  if (Length < EXT_GOOD_OLD_INODE_SIZE || Length > RecordSize) {
    return ExtFastCommitFail(Fc, "the fast-commit area was not replayed: an inode tag is larger "
                                 "than the volume's inodes");
  }
  gExtBootServices->CopyMem(Record, (VOID *)Logged, EXT_I_BLOCK);
  gExtBootServices->CopyMem(Record + EXT_I_GENERATION, (VOID *)(Logged + EXT_I_GENERATION),
                            Length - EXT_I_GENERATION);
  UINT32 Flags = ExtReadLe32(Record + EXT_I_FLAGS);
  if ((Flags & EXT_INODE_FLAG_EXTENTS) != 0) {
    if (ExtReadLe16(Record + EXT_I_BLOCK + EXT_EH_MAGIC) != EXT_EXTENT_MAGIC) {
      ExtSetMem(Record + EXT_I_BLOCK, 0, EXT_EXTENT_ENTRY_SIZE);
      ExtWriteLe16(Record + EXT_I_BLOCK + EXT_EH_MAGIC, EXT_EXTENT_MAGIC);
      ExtWriteLe16(Record + EXT_I_BLOCK + EXT_EH_MAX, EXT_INODE_EXTENT_MAX);
    }
  } else if ((Flags & EXT_INODE_FLAG_INLINE_DATA) != 0) {
    gExtBootServices->CopyMem(Record + EXT_I_BLOCK, (VOID *)(Logged + EXT_I_BLOCK),
                              EXT_I_BLOCK_SIZE);
  }
  ExtSealInodeRecord(Fc->Volume, InodeNumber, Record, RecordSize);
  return EFI_SUCCESS;
}

// A directory whose entries the dentry tags edit: its inode image and, when
// it is indexed, that its first block and index blocks take no entries.
struct EXT_FC_DIRECTORY {
  UINT32 InodeNumber;
  EXT_NODE Node;
  EXT_FILE_HANDLE Reader;
  UINT64 Blocks;
  BOOLEAN Indexed;
  UINT32 Usable;
};

// Where a name lies in a directory (Found), or where a new entry fits (Room):
// the disk block, its in-memory copy once the walk is over, the entry's offset
// and that of the entry before it in the block.
struct EXT_FC_SLOT {
  UINT64 Number;
  UINT8 *Block;
  UINT32 Offset;
  UINT32 Previous;
  BOOLEAN Found;
  BOOLEAN Room;
};

#define EXT_FC_NO_ENTRY 0xFFFFFFFFU

// TRUE when the Length bytes at A and B are the same.
static BOOLEAN ExtFastCommitSameName(const UINT8 *A, const UINT8 *B, UINT32 Length) {
  for (UINT32 Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

// Bytes an entry with a name of NameLength bytes takes.
static UINT32 ExtFastCommitEntrySize(UINT32 NameLength) {
  return (EXT_DIRENT_NAME + NameLength + 3) & ~3U;
}

// Sets up Directory for inode Parent from its in-memory record. Fails the
// replay for what is not a directory of blocks this replay can edit.
static EFI_STATUS ExtFastCommitOpenDirectory(EXT_FAST_COMMIT *Fc, UINT32 Parent,
                                             EXT_FC_DIRECTORY *Directory) {
  UINT8 *Record = NULL;
  UINT32 RecordSize = 0;
  EFI_STATUS Status = ExtFastCommitInode(Fc, Parent, &Record, &RecordSize);
  if (EFI_ERROR(Status)) {
    return ExtFastCommitLookupFailed(Fc, Status);
  }
  UINT32 Flags = ExtReadLe32(Record + EXT_I_FLAGS);
  if ((ExtReadLe16(Record + EXT_I_MODE) & EXT_S_IFMT) != EXT_S_IFDIR ||
      (Flags & (EXT_INODE_FLAG_ENCRYPT | EXT_INODE_FLAG_INLINE_DATA)) != 0) {
    return ExtFastCommitFail(Fc, "the fast-commit area was not replayed: a dentry tag names a "
                                 "parent that is not a directory of blocks");
  }
  ExtSetMem(Directory, 0, sizeof(*Directory));
  Directory->InodeNumber = Parent;
  Directory->Node.Volume = Fc->Volume;
  // A 128-byte record ends before the image does; the rest stays zero.
  gExtBootServices->CopyMem(Directory->Node.Inode, Record,
                            RecordSize < EXT_INODE_IMAGE_SIZE ? RecordSize : EXT_INODE_IMAGE_SIZE);
  ExtInitReader(&Directory->Node, &Directory->Reader);
  Directory->Blocks = ExtInodeSize(Record) / Fc->Volume->BlockSize;
  Directory->Indexed = (Flags & EXT_INODE_FLAG_INDEX) != 0;
  UINT32 Tail = (ExtReadLe32(Fc->Volume->Superblock + EXT_S_FEATURE_RO_COMPAT) &
                 EXT_FEATURE_RO_COMPAT_METADATA_CSUM) != 0
                    ? EXT_DIRENT_HEAD_SIZE
                    : 0;
  Directory->Usable = Fc->Volume->BlockSize - Tail;
  return EFI_SUCCESS;
}

// Looks through directory block Block (logical block Logical, disk block
// Number) for Name and, until one is found, for room for an entry of Need
// bytes; fills Slot as ExtFastCommitFindSlot says. A damaged block fails the
// replay.
static EFI_STATUS ExtFastCommitScanBlock(EXT_FAST_COMMIT *Fc, const EXT_FC_DIRECTORY *Directory,
                                         const UINT8 *Block, UINT64 Logical, UINT64 Number,
                                         const UINT8 *Name, UINT32 NameLength, UINT32 Need,
                                         EXT_FC_SLOT *Slot) {
  UINT32 BlockSize = Fc->Volume->BlockSize;
  // An index block's one entry spans the block with inode 0; the root's ".."
  // entry spans the index that follows it.
  BOOLEAN TakesEntries = !Directory->Indexed ||
                         (Logical != 0 && !(ExtReadLe32(Block + EXT_DIRENT_INODE) == 0 &&
                                            ExtReadLe16(Block + EXT_DIRENT_REC_LEN) == BlockSize));
  UINT32 Previous = EXT_FC_NO_ENTRY;
  for (UINT32 Offset = 0; Offset < Directory->Usable;) {
    const UINT8 *Entry = Block + Offset;
    BOOLEAN Fits = Offset + EXT_DIRENT_HEAD_SIZE <= BlockSize;
    UINT32 RecordLength = Fits ? ExtReadLe16(Entry + EXT_DIRENT_REC_LEN) : 0;
    UINT32 EntryNameLength = Fits ? Entry[EXT_DIRENT_NAME_LEN] : 0;
    if (!Fits || RecordLength < EXT_DIRENT_HEAD_SIZE || (RecordLength & 3) != 0 ||
        RecordLength > BlockSize - Offset || EXT_DIRENT_NAME + EntryNameLength > RecordLength) {
      return ExtFastCommitFail(Fc, "the fast-commit area was not replayed: a directory block "
                                   "it edits is damaged");
    }
    UINT32 Inode = ExtReadLe32(Entry + EXT_DIRENT_INODE);
    if (Inode != 0 && EntryNameLength == NameLength &&
        ExtFastCommitSameName(Entry + EXT_DIRENT_NAME, Name, NameLength)) {
      Slot->Number = Number;
      Slot->Offset = Offset;
      Slot->Previous = Previous;
      Slot->Found = TRUE;
      return EFI_SUCCESS;
    }
    UINT32 Used = Inode != 0 ? ExtFastCommitEntrySize(EntryNameLength) : 0;
    if (TakesEntries && !Slot->Room && Offset + RecordLength <= Directory->Usable &&
        RecordLength - Used >= Need) {
      Slot->Number = Number;
      Slot->Offset = Offset;
      Slot->Room = TRUE;
    }
    Previous = Offset;
    Offset += RecordLength;
  }
  return EFI_SUCCESS;
}

// Walks the directory's blocks, a run at a time so that holes cost nothing,
// reading each through Scratch unless the replay holds a copy. Fills Slot as
// ExtFastCommitFindSlot says, but for Slot->Block.
static EFI_STATUS ExtFastCommitWalkDirectory(EXT_FAST_COMMIT *Fc, EXT_FC_DIRECTORY *Directory,
                                             const UINT8 *Name, UINT32 NameLength, UINT32 Need,
                                             UINT8 *Scratch, EXT_FC_SLOT *Slot) {
  EXT_VOLUME *Volume = Fc->Volume;
  for (UINT64 Logical = 0; Logical < Directory->Blocks && !Slot->Found;) {
    UINT64 Start = 0;
    UINT64 Length = 0;
    EFI_STATUS Status =
        ExtMapRun(&Directory->Reader, Logical, Directory->Blocks - Logical, &Start, &Length);
    if (EFI_ERROR(Status)) {
      return ExtFastCommitLookupFailed(Fc, Status);
    }
    Length = Length != 0 ? Length : 1;
    if (Start == 0) {
      Logical += Length;
      continue;
    }
    for (UINT64 Index = 0; Index < Length && Logical < Directory->Blocks && !Slot->Found;
         Index++, Logical++) {
      UINT64 Number = Start + Index;
      const UINT8 *Block = ExtFastCommitCopyOf(Fc, Number);
      if (Block == NULL) {
        Status = Number < ExtVolumeBlockCount(Volume)
                     ? ExtJournalRead(Volume, Number * Volume->BlockSize, Volume->BlockSize,
                                      Scratch)
                     : EFI_VOLUME_CORRUPTED;
        if (EFI_ERROR(Status)) {
          return ExtFastCommitLookupFailed(Fc, Status);
        }
        Block = Scratch;
      }
      Status = ExtFastCommitScanBlock(Fc, Directory, Block, Logical, Number, Name, NameLength,
                                      Need, Slot);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
  }
  return EFI_SUCCESS;
}

// Walks the directory's blocks for Name: Slot->Found with the entry's place
// when it is there, else Slot->Room with the first place an entry of Need
// bytes fits, if any; Slot->Block is then the in-memory copy of that block.
// A damaged block fails the replay.
static EFI_STATUS ExtFastCommitFindSlot(EXT_FAST_COMMIT *Fc, EXT_FC_DIRECTORY *Directory,
                                        const UINT8 *Name, UINT32 NameLength, UINT32 Need,
                                        EXT_FC_SLOT *Slot) {
  ExtSetMem(Slot, 0, sizeof(*Slot));
  UINT8 *Scratch = NULL;
  EFI_STATUS Status = gExtBootServices->AllocatePool(EfiBootServicesData, Fc->Volume->BlockSize,
                                                     (VOID **)&Scratch);
  if (EFI_ERROR(Status) || Scratch == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = ExtFastCommitWalkDirectory(Fc, Directory, Name, NameLength, Need, Scratch, Slot);
  gExtBootServices->FreePool(Scratch);
  if (!EFI_ERROR(Status) && (Slot->Found || Slot->Room)) {
    Status = ExtFastCommitBlock(Fc, Slot->Number, &Slot->Block);
    if (EFI_ERROR(Status)) {
      return ExtFastCommitLookupFailed(Fc, Status);
    }
  }
  return Status;
}

// The create and link tags: an entry Name for inode InodeNumber in directory
// Parent, put where it first fits unless the name is there already. In a
// hashed directory that may be another leaf than the one the name's hash
// picks, where the kernel puts it; the driver reads every leaf of a
// directory, so firmware sees the same names. A directory without room, or a directory created
// (Create, which would need a first block made for it), fails the replay.
EFI_STATUS ExtFastCommitLinkTag(EXT_FAST_COMMIT *Fc, UINT32 Parent, UINT32 InodeNumber,
                                const UINT8 *Name, UINT32 NameLength, BOOLEAN Create) {
  UINT8 *Child = NULL;
  UINT32 RecordSize = 0;
  EFI_STATUS Status = ExtFastCommitInode(Fc, InodeNumber, &Child, &RecordSize);
  if (EFI_ERROR(Status)) {
    return ExtFastCommitLookupFailed(Fc, Status);
  }
  if (Create && (ExtReadLe16(Child + EXT_I_MODE) & EXT_S_IFMT) == EXT_S_IFDIR) {
    return ExtFastCommitFail(Fc, "the fast-commit area was not replayed: it creates a directory");
  }
  UINT8 FileType = 0;
  if ((ExtReadLe32(Fc->Volume->Superblock + EXT_S_FEATURE_INCOMPAT) &
       EXT_FEATURE_INCOMPAT_FILETYPE) != 0) {
    // The mode's type bits in the order of the entry's file types.
    static const UINT8 mTypes[16] = {0, 5, 3, 0, 2, 0, 4, 0, 1, 0, 7, 0, 6, 0, 0, 0};
    FileType = mTypes[(ExtReadLe16(Child + EXT_I_MODE) & EXT_S_IFMT) >> 12];
  }
  EXT_FC_DIRECTORY Directory;
  Status = ExtFastCommitOpenDirectory(Fc, Parent, &Directory);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 Need = ExtFastCommitEntrySize(NameLength);
  EXT_FC_SLOT Slot;
  Status = ExtFastCommitFindSlot(Fc, &Directory, Name, NameLength, Need, &Slot);
  if (EFI_ERROR(Status) || Slot.Found) {
    return Status;
  }
  if (!Slot.Room) {
    return ExtFastCommitFail(Fc, "the fast-commit area was not replayed: a directory has no room "
                                 "for a new entry in its blocks");
  }
  UINT8 *Entry = Slot.Block + Slot.Offset;
  if (ExtReadLe32(Entry + EXT_DIRENT_INODE) != 0) {
    UINT32 Used = ExtFastCommitEntrySize(Entry[EXT_DIRENT_NAME_LEN]);
    UINT32 Rest = ExtReadLe16(Entry + EXT_DIRENT_REC_LEN) - Used;
    ExtWriteLe16(Entry + EXT_DIRENT_REC_LEN, (UINT16)Used);
    Entry += Used;
    ExtWriteLe16(Entry + EXT_DIRENT_REC_LEN, (UINT16)Rest);
  }
  ExtWriteLe32(Entry + EXT_DIRENT_INODE, InodeNumber);
  Entry[EXT_DIRENT_NAME_LEN] = (UINT8)NameLength;
  Entry[EXT_DIRENT_FILE_TYPE] = FileType;
  gExtBootServices->CopyMem(Entry + EXT_DIRENT_NAME, (VOID *)Name, NameLength);
  ExtSealDirectoryBlock(Fc->Volume, Parent, Directory.Node.Inode, Slot.Block,
                        Fc->Volume->BlockSize);
  return EFI_SUCCESS;
}

// The unlink tag: the entry Name leaves directory Parent, its space joined to
// the entry before it. A name that is not there is nothing to do; one that
// names another inode fails the replay, as it fails the kernel's.
EFI_STATUS ExtFastCommitUnlinkTag(EXT_FAST_COMMIT *Fc, UINT32 Parent, UINT32 InodeNumber,
                                  const UINT8 *Name, UINT32 NameLength) {
  EXT_FC_DIRECTORY Directory;
  EFI_STATUS Status = ExtFastCommitOpenDirectory(Fc, Parent, &Directory);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EXT_FC_SLOT Slot;
  Status = ExtFastCommitFindSlot(Fc, &Directory, Name, NameLength, 0xFFFFFFFFU, &Slot);
  if (EFI_ERROR(Status) || !Slot.Found) {
    return Status;
  }
  UINT8 *Entry = Slot.Block + Slot.Offset;
  if (ExtReadLe32(Entry + EXT_DIRENT_INODE) != InodeNumber) {
    return ExtFastCommitFail(Fc, "the fast-commit area was not replayed: an unlink tag names an "
                                 "entry of another inode");
  }
  if (Slot.Previous == EXT_FC_NO_ENTRY) {
    ExtWriteLe32(Entry + EXT_DIRENT_INODE, 0);
  } else {
    UINT8 *Before = Slot.Block + Slot.Previous;
    ExtWriteLe16(Before + EXT_DIRENT_REC_LEN, (UINT16)(ExtReadLe16(Before + EXT_DIRENT_REC_LEN) +
                                                       ExtReadLe16(Entry + EXT_DIRENT_REC_LEN)));
  }
  ExtSealDirectoryBlock(Fc->Volume, Parent, Directory.Node.Inode, Slot.Block,
                        Fc->Volume->BlockSize);
  return EFI_SUCCESS;
}
