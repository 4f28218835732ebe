// Inline data: small files and directories whose bytes live in the inode
// itself, in i_block and then in the value of the system.data attribute.
#include "ext/ext.h"

#define EXT_DOT_ENTRY_SIZE 12

// The bytes of an inline inode, pointing into the block cache: valid until
// the next cached read.
struct EXT_INLINE_BYTES {
  const UINT8 *Block;  // i_block, 60 bytes
  const UINT8 *Value;  // the system.data value
  UINT32 ValueSize;
};

BOOLEAN ExtInodeHasInlineData(const UINT8 *Inode) {
  return (ExtReadLe32(Inode + EXT_I_FLAGS) & EXT_INODE_FLAG_INLINE_DATA) != 0;
}

// Finds the system.data value among the in-inode attributes of Record (the
// whole on-disk inode, RecordSize bytes). No attribute area, or no such
// attribute, gives an empty value. EFI_VOLUME_CORRUPTED when an entry or the
// value runs out of the record or the value lives in another inode.
static EFI_STATUS ExtFindDataValue(const UINT8 *Record, UINT32 RecordSize,
                                   EXT_INLINE_BYTES *Bytes) {
  Bytes->Value = Record;
  Bytes->ValueSize = 0;
  if (RecordSize <= EXT_GOOD_OLD_INODE_SIZE) {
    return EFI_SUCCESS;
  }
  UINT32 Start = EXT_GOOD_OLD_INODE_SIZE + ExtReadLe16(Record + EXT_I_EXTRA_ISIZE);
  if (Start % 4 != 0 || Start + 4 > RecordSize || ExtReadLe32(Record + Start) != EXT_XATTR_MAGIC) {
    return EFI_SUCCESS;
  }
  UINT32 First = Start + 4;
  UINT32 Entry = First;
  while (Entry + 4 <= RecordSize && ExtReadLe32(Record + Entry) != 0) {
    const UINT8 *Head = Record + Entry;
    UINT32 NameLength = Head[EXT_E_NAME_LEN];
    if (Entry + EXT_XATTR_ENTRY_SIZE + NameLength > RecordSize) {
      return EFI_VOLUME_CORRUPTED;
    }
    const UINT8 *Name = Head + EXT_E_NAME;
    if (Head[EXT_E_NAME_INDEX] == EXT_XATTR_INDEX_SYSTEM && NameLength == 4 && Name[0] == 'd' &&
        Name[1] == 'a' && Name[2] == 't' && Name[3] == 'a') {
      UINT32 ValueOffset = ExtReadLe16(Head + EXT_E_VALUE_OFFS);
      UINT32 ValueSize = ExtReadLe32(Head + EXT_E_VALUE_SIZE);
      if (ExtReadLe32(Head + EXT_E_VALUE_INUM) != 0 || ValueOffset > RecordSize - First ||
          ValueSize > RecordSize - First - ValueOffset) {
        return EFI_VOLUME_CORRUPTED;
      }
      Bytes->Value = Record + First + ValueOffset;
      Bytes->ValueSize = ValueSize;
      return EFI_SUCCESS;
    }
    Entry += (EXT_XATTR_ENTRY_SIZE + NameLength + 3) & ~3U;
  }
  return EFI_SUCCESS;
}

// Reads the on-disk record of the handle's inode in place from the block
// cache and finds its inline bytes. EFI_VOLUME_CORRUPTED when the inode or
// its attributes cannot be placed or its checksum differs; otherwise the
// read's status.
static EFI_STATUS ExtReadInlineBytes(EXT_FILE_HANDLE *Handle, EXT_INLINE_BYTES *Bytes) {
  EXT_VOLUME *Volume = Handle->Volume;
  UINT64 Offset = 0;
  UINT32 RecordSize = 0;
  UINT32 Number = ExtReadLe32(Handle->Node->DirEntryHead + EXT_DIRENT_INODE);
  EFI_STATUS Status = ExtLocateInode(Volume, Number, &Offset, &RecordSize);
  if (!EFI_ERROR(Status)) {
    UINT8 *Record = NULL;
    UINT32 Available = 0;
    EXT_CACHE_BUFFER *Header = NULL;
    Status = ExtCacheFill(Volume, Offset, RecordSize, &Record, &Available, &Header,
                          EXT_CACHE_CLASS_METADATA);
    if (!EFI_ERROR(Status)) {
      // The record never straddles blocks: inode sizes divide the block size.
      if (Available < RecordSize ||
          EFI_ERROR(ExtCheckInodeRecord(Volume, Number, Record, RecordSize))) {
        return EFI_VOLUME_CORRUPTED;
      }
      Bytes->Block = Record + EXT_I_BLOCK;
      return ExtFindDataValue(Record, RecordSize, Bytes);
    }
  }
  return Status == EFI_NOT_FOUND ? EFI_VOLUME_CORRUPTED : Status;
}

// Copies Length bytes at Position of the inline content (i_block, then the
// value) to Destination. FALSE, copying nothing, when the content is shorter.
static BOOLEAN ExtCopyInline(const EXT_INLINE_BYTES *Bytes, UINT64 Position, UINT64 Length,
                             UINT8 *Destination) {
  UINT64 Total = EXT_I_BLOCK_SIZE + (UINT64)Bytes->ValueSize;
  if (Position > Total || Length > Total - Position) {
    return FALSE;
  }
  for (UINT64 Index = 0; Index < Length; Index++) {
    UINT64 At = Position + Index;
    Destination[Index] =
        At < EXT_I_BLOCK_SIZE ? Bytes->Block[At] : Bytes->Value[At - EXT_I_BLOCK_SIZE];
  }
  return TRUE;
}

// Reads *Size bytes at the handle's position of an inline file (the caller
// has clamped them to the file size), advancing the position. On failure
// *Size is 0 and the status is ExtReadInlineBytes's, or EFI_VOLUME_CORRUPTED
// when the file's size runs past its inline bytes.
EFI_STATUS ExtReadInlineData(EXT_FILE_HANDLE *Handle, VOID *Buffer, UINT64 *Size) {
  EXT_INLINE_BYTES Bytes;
  EFI_STATUS Status = ExtReadInlineBytes(Handle, &Bytes);
  if (!EFI_ERROR(Status) &&
      !ExtCopyInline(&Bytes, Handle->Position, *Size, (UINT8 *)Buffer)) {
    Status = EFI_VOLUME_CORRUPTED;
  }
  if (EFI_ERROR(Status)) {
    *Size = 0;
    return Status;
  }
  Handle->Position += *Size;
  return EFI_SUCCESS;
}

// TRUE when Length bytes of directory entries end exactly at their end, each
// entry long enough for its header and name and 4-byte aligned.
static BOOLEAN ExtInlineEntriesFit(const UINT8 *Entries, UINT32 Length) {
  UINT32 Offset = 0;
  while (Offset < Length) {
    if (Length - Offset < EXT_DIRENT_NAME) {
      return FALSE;
    }
    UINT32 RecordLength = ExtReadLe16(Entries + Offset + EXT_DIRENT_REC_LEN);
    if (RecordLength < EXT_DIRENT_NAME || RecordLength % 4 != 0 ||
        RecordLength > Length - Offset ||
        (UINT32)EXT_DIRENT_NAME + Entries[Offset + EXT_DIRENT_NAME_LEN] > RecordLength) {
      return FALSE;
    }
    Offset += RecordLength;
  }
  return TRUE;
}

// Writes a "." or ".." entry for inode Number into Entry (12 bytes).
static VOID ExtWriteDotEntry(UINT8 *Entry, UINT32 Number, UINT8 Dots, BOOLEAN FileTypes) {
  ExtSetMem(Entry, 0, EXT_DOT_ENTRY_SIZE);
  ExtWriteLe32(Entry + EXT_DIRENT_INODE, Number);
  ExtWriteLe16(Entry + EXT_DIRENT_REC_LEN, EXT_DOT_ENTRY_SIZE);
  Entry[EXT_DIRENT_NAME_LEN] = Dots;
  Entry[EXT_DIRENT_FILE_TYPE] = FileTypes ? EXT_FT_DIR : 0;
  Entry[EXT_DIRENT_NAME] = '.';
  Entry[EXT_DIRENT_NAME + 1] = Dots == 2 ? '.' : 0;
}

// Writes the entries of the handle's inline directory into Buffer as one
// run of ordinary directory entries: "." and ".." (which inline directories
// do not store), the entries after the parent number in i_block, then those
// in the system.data value. Buffer holds at least the block size plus 24
// bytes; *Length receives the bytes written. ExtReadInlineBytes's status, or
// EFI_VOLUME_CORRUPTED when the stored entries do not fill their space.
EFI_STATUS ExtReadInlineDirectory(EXT_FILE_HANDLE *Handle, UINT8 *Buffer, UINT64 *Length) {
  EXT_INLINE_BYTES Bytes;
  EFI_STATUS Status = ExtReadInlineBytes(Handle, &Bytes);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const UINT8 *Entries = Bytes.Block + EXT_INLINE_PARENT_SIZE;
  UINT32 EntriesLength = EXT_I_BLOCK_SIZE - EXT_INLINE_PARENT_SIZE;
  if (!ExtInlineEntriesFit(Entries, EntriesLength) ||
      !ExtInlineEntriesFit(Bytes.Value, Bytes.ValueSize)) {
    return EFI_VOLUME_CORRUPTED;
  }

  BOOLEAN FileTypes = (ExtReadLe32(Handle->Volume->Superblock + EXT_S_FEATURE_INCOMPAT) &
                       EXT_FEATURE_INCOMPAT_FILETYPE) != 0;
  ExtWriteDotEntry(Buffer, ExtReadLe32(Handle->Node->DirEntryHead + EXT_DIRENT_INODE), 1,
                   FileTypes);
  ExtWriteDotEntry(Buffer + EXT_DOT_ENTRY_SIZE, ExtReadLe32(Bytes.Block), 2, FileTypes);
  UINT8 *Out = Buffer + 2 * EXT_DOT_ENTRY_SIZE;
  gExtBootServices->CopyMem(Out, (VOID *)Entries, EntriesLength);
  gExtBootServices->CopyMem(Out + EntriesLength, (VOID *)Bytes.Value, Bytes.ValueSize);
  *Length = 2 * EXT_DOT_ENTRY_SIZE + EntriesLength + Bytes.ValueSize;
  return EFI_SUCCESS;
}
