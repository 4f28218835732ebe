// Loading a directory's regular-file and directory entries, with their inode
// images and names, into the directory cache. The entries are gathered first
// and their inodes read afterwards in inode order, so that a directory whose
// names are stored in hash order still reads each inode-table block once.
#include "dir/dir.h"

#define EXT_DIRENT_MIN_HEADER 8
// No real directory comes near this size; a larger one is damage (or a map
// that loops over the same blocks), and walking it could take hours.
#define EXT_DIRECTORY_MAX_BYTES (256ULL << 20)

// Caches one on-disk entry at the tail of the node's Entries with the given
// ordinal; its inode image is read later, with those of the other entries
// (ExtReadEntryInodes). The name follows the entry in the same block, so that
// one allocation serves both. *Cached tells whether it was cached. The pool's
// status when it fails; nothing of the entry stays then.
static EFI_STATUS ExtCacheEntry(EXT_NODE *Node, const UINT8 *OnDisk, UINT32 NameLength,
                                UINT32 Ordinal, BOOLEAN *Cached) {
  EXT_VOLUME *Volume = Node->Volume;
  *Cached = FALSE;
  EXT_DIR_ENTRY *Entry = NULL;
  EFI_STATUS Status = ExtPoolAllocateSlots(Volume, sizeof(EXT_DIR_ENTRY) + NameLength * 2 + 2,
                                           (VOID **)&Entry, FALSE);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CHAR16 *Name = (CHAR16 *)(Entry + 1);
  for (UINT32 Index = 0; Index < NameLength; Index++) {
    // Each byte widens to one unit by sign extension; no decoding.
    Name[Index] = (CHAR16)(INT16)(INT8)OnDisk[EXT_DIRENT_NAME + Index];
  }
  Name[NameLength] = 0;
  gExtBootServices->CopyMem(Entry->DirEntryHead, (VOID *)OnDisk, EXT_DIRENT_HEAD_SIZE);
  Entry->Inode = NULL;
  Entry->Name = Name;
  Entry->Index = Ordinal;
  ExtListAppend(&Node->Entries, &Entry->Link);
  Volume->CachedEntryCount++;
  *Cached = TRUE;
  return EFI_SUCCESS;
}

static UINT32 ExtEntryInodeNumber(const EXT_DIR_ENTRY *Entry) {
  return ExtReadLe32(Entry->DirEntryHead + EXT_DIRENT_INODE);
}

// Lists the cached entries of the node in order of inode number: *Entries
// receives them in list order, *Order one item per entry, the inode number in
// the high half and the entry's place in *Entries in the low half. Both NULL
// when the arrays are not had (or the list is too short or too long to need
// or fit them); the caller frees them.
static VOID ExtOrderEntries(EXT_NODE *Node, EXT_DIR_ENTRY ***Entries, UINT64 **Order) {
  EXT_VOLUME *Volume = Node->Volume;
  UINT64 Count = Node->Entries.Count;
  *Entries = NULL;
  *Order = NULL;
  if (Count < 2 || Count >= 0x10000000ULL) {
    return;
  }
  UINT32 Bytes = (UINT32)(Count * sizeof(UINT64));
  if (EFI_ERROR(ExtPoolAllocate(Volume, Bytes, (VOID **)Entries, FALSE))) {
    *Entries = NULL;
    return;
  }
  if (EFI_ERROR(ExtPoolAllocate(Volume, Bytes, (VOID **)Order, FALSE))) {
    ExtPoolFree(Volume, *Entries);
    *Entries = NULL;
    *Order = NULL;
    return;
  }
  UINT32 Index = 0;
  for (EXT_LINK *Link = Node->Entries.First; Link != NULL; Link = Link->Next, Index++) {
    EXT_DIR_ENTRY *Entry = ExtEntryFromLink(Link);
    (*Entries)[Index] = Entry;
    (*Order)[Index] = (UINT64)ExtEntryInodeNumber(Entry) << 32 | Index;
  }
  // Sorting the compact items, not the entries they stand for, keeps the
  // sort within a few MiB however large the entries are. Without room for
  // the radix sort's copy, the heap sort does it in place.
  UINT64 *Scratch = NULL;
  if (EFI_ERROR(ExtPoolAllocate(Volume, Bytes, (VOID **)&Scratch, FALSE))) {
    Scratch = NULL;
  }
  ExtSortByHighHalf(*Order, Scratch, (UINTN)Count);
  ExtPoolFree(Volume, Scratch);
}

// Index of an entry found hidden, until the entries are numbered again.
#define EXT_HIDDEN_ENTRY 0xFFFFFFFFU

// TRUE when an entry's inode is in no use: no mode, or no link to it.
static BOOLEAN ExtInodeIsUnused(const UINT8 *Inode) {
  return ExtReadLe16(Inode + EXT_I_MODE) == 0 || ExtReadLe16(Inode + EXT_I_LINKS_COUNT) == 0;
}

// Reads the inode images of the node's cached entries into one block (the
// node's EntryImages), one image per inode, which the entries naming it
// share: memory follows the inodes on disk, not how often a directory names
// them. Inodes are read in order of number, so that each inode-table block is
// fetched about once; in list order, one image per run of entries naming the
// same inode, when no room for the order is had. Then drops the entries whose
// inode is neither a regular file nor a directory, whatever type the entry
// gives or whose inode is unused or fails its checksum (which marks the node
// damaged), and numbers the rest in directory order.
// EFI_OUT_OF_RESOURCES when the images' block is not had; the status of the
// first inode that cannot be read for another reason; EFI_SUCCESS otherwise.
static EFI_STATUS ExtReadEntryInodes(EXT_NODE *Node) {
  EXT_VOLUME *Volume = Node->Volume;
  UINT64 Count = Node->Entries.Count;
  if (Count == 0) {
    return EFI_SUCCESS;
  }
  EXT_DIR_ENTRY **Entries = NULL;
  UINT64 *Order = NULL;
  ExtOrderEntries(Node, &Entries, &Order);
  UINT64 Images = Count;
  if (Order != NULL) {
    Images = 1;
    for (UINT64 Index = 1; Index < Count; Index++) {
      Images += (Order[Index] >> 32) != (Order[Index - 1] >> 32) ? 1 : 0;
    }
  }
  if (Images * EXT_INODE_IMAGE_SIZE > 0xFFFFFFFFULL ||
      EFI_ERROR(ExtPoolAllocate(Volume, (UINT32)(Images * EXT_INODE_IMAGE_SIZE),
                                (VOID **)&Node->EntryImages, FALSE))) {
    Node->EntryImages = NULL;
    ExtPoolFree(Volume, Order);
    ExtPoolFree(Volume, Entries);
    return EFI_OUT_OF_RESOURCES;
  }

  EXT_LINK *Link = Node->Entries.First;
  UINT8 *Image = NULL;
  UINT8 *NextImage = Node->EntryImages;
  UINT32 ImageNumber = 0;
  BOOLEAN Visible = FALSE;
  BOOLEAN Damaged = FALSE;
  UINT64 Hidden = 0;
  for (UINT64 Index = 0; Index < Count; Index++) {
    EXT_DIR_ENTRY *Entry = Order != NULL ? Entries[(UINT32)Order[Index]] : ExtEntryFromLink(Link);
    Link = Order != NULL ? NULL : Link->Next;
    UINT32 Number = ExtEntryInodeNumber(Entry);
    if (Image == NULL || Number != ImageNumber) {
      Image = NextImage;
      NextImage += EXT_INODE_IMAGE_SIZE;
      EFI_STATUS Status = ExtReadInode(Volume, Number, Image);
      Damaged = Status == EFI_VOLUME_CORRUPTED || (!EFI_ERROR(Status) && ExtInodeIsUnused(Image));
      if (EFI_ERROR(Status) && !Damaged) {
        ExtPoolFree(Volume, Order);
        ExtPoolFree(Volume, Entries);
        return Status;
      }
      ImageNumber = Number;
      // The inode's mode decides what is visible.
      Visible = !Damaged && ExtInodeIsFileOrDirectory(Image);
    }
    Entry->Inode = Image;
    if (!Visible) {
      Entry->Index = EXT_HIDDEN_ENTRY;
      Node->EntriesDamaged = Node->EntriesDamaged || Damaged;
      Hidden++;
    }
  }
  ExtPoolFree(Volume, Order);
  ExtPoolFree(Volume, Entries);
  if (Hidden == 0) {
    // The entries were numbered in directory order as they were cached.
    return EFI_SUCCESS;
  }

  UINT32 Ordinal = 0;
  EXT_LINK *Next = NULL;
  for (Link = Node->Entries.First; Link != NULL; Link = Next) {
    Next = Link->Next;
    EXT_DIR_ENTRY *Entry = ExtEntryFromLink(Link);
    if (Entry->Index == EXT_HIDDEN_ENTRY) {
      ExtListUnlink(&Node->Entries, Link);
      Volume->CachedEntryCount--;
      ExtPoolFree(Volume, Entry);
      continue;
    }
    Entry->Index = Ordinal++;
  }
  if (Node->Entries.First == NULL) {
    ExtPoolFree(Volume, Node->EntryImages);
    Node->EntryImages = NULL;
  }
  return EFI_SUCCESS;
}

// Walks the entries of one chunk of directory bytes (a block, or an inline
// directory's bytes), caching the visible ones. *Remaining counts the
// directory bytes not yet walked. An entry that would run past the chunk or
// the directory, is misaligned, too short for its name, of rec_len 0 or names
// an inode past s_inodes_count leaves the rest of the chunk out, as Linux
// does, and marks the node damaged. The name length is one byte: the byte after it is the file type
// (zero without the filetype feature, 0xDE in a checksum tail). Returns a
// caching failure's status.
static EFI_STATUS ExtWalkChunk(EXT_NODE *Node, const UINT8 *Chunk, UINT64 ChunkBytes,
                               UINT64 *Remaining, UINT32 *Ordinal) {
  const UINT8 *Superblock = Node->Volume->Superblock;
  UINT32 InodesCount = ExtReadLe32(Superblock + EXT_S_INODES_COUNT);
  // Without the filetype feature the type comes from the inode alone.
  BOOLEAN FileTypes =
      (ExtReadLe32(Superblock + EXT_S_FEATURE_INCOMPAT) & EXT_FEATURE_INCOMPAT_FILETYPE) != 0;
  UINT64 Offset = 0;
  while (Offset < ChunkBytes) {
    const UINT8 *OnDisk = Chunk + Offset;
    UINT32 RecordLength =
        Offset + EXT_DIRENT_MIN_HEADER <= ChunkBytes ? ExtReadLe16(OnDisk + EXT_DIRENT_REC_LEN) : 0;
    UINT32 NameLength = RecordLength == 0 ? 0 : OnDisk[EXT_DIRENT_NAME_LEN];
    UINT32 InodeNumber = RecordLength == 0 ? 0 : ExtReadLe32(OnDisk + EXT_DIRENT_INODE);
    if (RecordLength == 0 || Offset + RecordLength > ChunkBytes || RecordLength > *Remaining ||
        RecordLength % 4 != 0 || EXT_DIRENT_MIN_HEADER + NameLength > RecordLength ||
        InodeNumber > InodesCount) {
      UINT64 Rest = ChunkBytes - Offset;
      *Remaining -= Rest < *Remaining ? Rest : *Remaining;
      Node->EntriesDamaged = TRUE;
      return EFI_SUCCESS;
    }
    UINT8 FileType = OnDisk[EXT_DIRENT_FILE_TYPE];
    if (InodeNumber != 0 && RecordLength >= EXT_DIRENT_HEAD_SIZE &&
        (!FileTypes || FileType == EXT_FT_REG_FILE || FileType == EXT_FT_DIR)) {
      BOOLEAN Cached = FALSE;
      EFI_STATUS Status = ExtCacheEntry(Node, OnDisk, NameLength, *Ordinal, &Cached);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      if (Cached) {
        *Ordinal += 1;
      }
    }
    Offset += RecordLength;
    *Remaining -= RecordLength;
  }
  return EFI_SUCCESS;
}

// Walks the entries of an inline directory, which the reader's node is,
// "." and ".." first. ExtReadInlineDirectory's or the walk's status.
static EFI_STATUS ExtWalkInlineDirectory(EXT_FILE_HANDLE *Reader, UINT32 *Ordinal) {
  UINT8 *Buffer = Reader->Volume->ScratchBuffer;
  UINT64 Length = 0;
  EFI_STATUS Status = ExtReadInlineDirectory(Reader, Buffer, &Length);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return ExtWalkChunk(Reader->Node, Buffer, Length, &Length, Ordinal);
}

// Fills the empty Entries list of a directory node from disk, reading the
// directory block by block into the scratch buffer; past 200 cached entries,
// those of directories off Node's path are dropped first. EFI_SUCCESS when
// the walk ends; EFI_VOLUME_CORRUPTED for a directory above 256 MiB or one
// whose map names a block twice; otherwise the status of the failed read,
// allocation or inode read, with nothing cached. A damaged inline directory
// answers EFI_VOLUME_CORRUPTED.
EFI_STATUS ExtLoadDirectory(EXT_NODE *Node) {
  EXT_VOLUME *Volume = Node->Volume;
  if (Volume->CachedEntryCount > EXT_TRIM_ENTRY_THRESHOLD) {
    ExtPurgeOtherEntries(Volume, Node);
  }

  Node->EntriesGeneration++;
  UINT64 DirectorySize = ExtInodeSize(Node->Inode);
  if (DirectorySize > EXT_DIRECTORY_MAX_BYTES) {
    return EFI_VOLUME_CORRUPTED;
  }
  UINT64 ChunkSize = DirectorySize < Volume->BlockSize ? DirectorySize : Volume->BlockSize;
  EXT_FILE_HANDLE ReaderRecord;
  EXT_FILE_HANDLE *Reader = &ReaderRecord;
  ExtInitReader(Node, Reader);

  EFI_STATUS Status = ExtCheckDirectoryBlocks(Reader, DirectorySize);
  UINT64 Remaining = DirectorySize;
  UINT32 Ordinal = 0;
  UINT32 Number = ExtReadLe32(Node->DirEntryHead + EXT_DIRENT_INODE);
  BOOLEAN Hashed = (ExtReadLe32(Node->Inode + EXT_I_FLAGS) & EXT_INODE_FLAG_INDEX) != 0;
  Node->EntriesDamaged = FALSE;
  if (!EFI_ERROR(Status) && ExtInodeHasInlineData(Node->Inode)) {
    Status = ExtWalkInlineDirectory(Reader, &Ordinal);
    Remaining = 0;
  }
  while (!EFI_ERROR(Status) && Remaining > 0) {
    // A hole holds no entries: skipped whole, as Linux's readdir does, so a
    // directory costs the blocks it has, not its size.
    UINT64 HoleStart = 0;
    UINT64 HoleBlocks = 0;
    UINT64 BlockSize = Volume->BlockSize;
    Status = ExtMapRun(Reader, Reader->Position / BlockSize, (Remaining + BlockSize - 1) / BlockSize,
                       &HoleStart, &HoleBlocks);
    if (EFI_ERROR(Status)) {
      break;
    }
    if (HoleStart == 0 && HoleBlocks != 0) {
      UINT64 Skipped = HoleBlocks * BlockSize < Remaining ? HoleBlocks * BlockSize : Remaining;
      Reader->Position += Skipped;
      Remaining -= Skipped;
      continue;
    }
    UINT64 ReadBytes = ChunkSize;
    BOOLEAN First = Remaining == DirectorySize;
    Status = ExtReadFileData(Reader, Volume->ScratchBuffer, &ReadBytes);
    if (EFI_ERROR(Status) || ReadBytes == 0) {
      break;
    }
    // A block that fails its checksum gives no entries; the others still do.
    if (EFI_ERROR(ExtCheckDirectoryBlock(Volume, Number, Node->Inode, Volume->ScratchBuffer,
                                         (UINT32)ReadBytes, First && Hashed))) {
      Node->EntriesDamaged = TRUE;
      Remaining -= ReadBytes < Remaining ? ReadBytes : Remaining;
      continue;
    }
    Status = ExtWalkChunk(Node, Volume->ScratchBuffer, ReadBytes, &Remaining, &Ordinal);
  }
  if (!EFI_ERROR(Status)) {
    Status = ExtReadEntryInodes(Node);
  }
  if (EFI_ERROR(Status)) {
    // A partial list would pass for the whole directory: drop it, so the
    // next user loads the directory again.
    ExtPurgeEntries(Node);
  }
  return Status;
}
