// EFI_FILE_INFO records for nodes and cached entries, and ext times as EFI_TIME.
#include "file/file.h"

#define EXT_SECONDS_PER_DAY 86400ULL
#define EXT_DAYS_PER_400_YEARS 146097U
// Days from 0000-03-01 to 1970-01-01 in the proleptic Gregorian calendar.
#define EXT_DAYS_TO_1970_FROM_MARCH_0 719468U

// Converts seconds since 1970-01-01 00:00:00 UTC into a calendar time with an
// unspecified time zone, in constant time: days are counted in 400-year eras
// of years that begin on 1 March, so that a leap day ends its year.
VOID ExtUnixTimeToEfiTime(EFI_TIME *Time, UINT64 Seconds) {
  Time->TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  Time->Daylight = 0;
  Time->Pad1 = 0;
  Time->Pad2 = 0;
  Time->Nanosecond = 0;

  UINT64 Days = Seconds / EXT_SECONDS_PER_DAY + EXT_DAYS_TO_1970_FROM_MARCH_0;
  UINT32 SecondOfDay = (UINT32)(Seconds % EXT_SECONDS_PER_DAY);
  UINT64 Era = Days / EXT_DAYS_PER_400_YEARS;
  UINT32 DayOfEra = (UINT32)(Days - Era * EXT_DAYS_PER_400_YEARS);
  // Leap days come every 4 years (1460 days), except every 100 (36524 days)
  // but for every 400 (the era's last day, 146096).
  UINT32 YearOfEra = (DayOfEra - DayOfEra / 1460 + DayOfEra / 36524 - DayOfEra / 146096) / 365;
  UINT32 DayOfYear = DayOfEra - (365 * YearOfEra + YearOfEra / 4 - YearOfEra / 100);
  // Months from March: 153 days per five months of 31, 30, 31, 30, 31.
  UINT32 MonthFromMarch = (5 * DayOfYear + 2) / 153;
  UINT32 Month = MonthFromMarch < 10 ? MonthFromMarch + 3 : MonthFromMarch - 9;

  Time->Year = (UINT16)(Era * 400 + YearOfEra + (Month <= 2 ? 1 : 0));
  Time->Month = (UINT8)Month;
  Time->Day = (UINT8)(DayOfYear - (153 * MonthFromMarch + 2) / 5 + 1);
  Time->Hour = (UINT8)(SecondOfDay / 3600);
  Time->Minute = (UINT8)(SecondOfDay % 3600 / 60);
  Time->Second = (UINT8)(SecondOfDay % 60);
}

// Seconds of a time field extended by the epoch bits of its extra field, as
// ext4 encodes them: the 32-bit field is signed and each epoch adds 2^32
// seconds. Instants before 1970 come out as 0.
static UINT64 ExtExtendedTime(const UINT8 *Inode, UINT32 SecondsOffset, UINT32 ExtraOffset) {
  INT64 Seconds = (INT64)(INT32)ExtReadLe32(Inode + SecondsOffset) +
                  ((INT64)(ExtReadLe32(Inode + ExtraOffset) & 3) << 32);
  return Seconds < 0 ? 0 : (UINT64)Seconds;
}

// Builds the record from a name, an inode image and the volume. The fields
// past the first 128 bytes of an inode (creation time, epoch bits) exist only
// on volumes with larger inodes. EFI_BUFFER_TOO_SMALL with nothing written
// when *BufferSize is short; *BufferSize is set to the record's size always.
static EFI_STATUS ExtFillInfo(const CHAR16 *Name, const UINT8 *Inode, EXT_VOLUME *Volume,
                              UINTN *BufferSize, EFI_FILE_INFO *Buffer) {
  UINTN NameUnits = 0;
  while (Name[NameUnits] != 0) {
    NameUnits++;
  }
  UINTN Required = SIZE_OF_EFI_FILE_INFO + 2 * NameUnits + 2;
  BOOLEAN Fits = *BufferSize >= Required;
  *BufferSize = Required;
  if (!Fits) {
    return EFI_BUFFER_TOO_SMALL;
  }

  Buffer->Size = Required;
  Buffer->FileSize = ExtInodeSize(Inode);
  UINT64 BlockSize = Volume->BlockSize;
  Buffer->PhysicalSize = (Buffer->FileSize + BlockSize - 1) / BlockSize * BlockSize;

  BOOLEAN LargeInode = ExtReadLe32(Volume->Superblock + EXT_S_REV_LEVEL) != 0 &&
                       ExtReadLe16(Volume->Superblock + EXT_S_INODE_SIZE) > 128;
  if (ExtInodeUsesExtents(Inode) && LargeInode) {
    ExtUnixTimeToEfiTime(&Buffer->CreateTime,
                         ExtExtendedTime(Inode, EXT_I_CRTIME, EXT_I_CRTIME_EXTRA));
    ExtUnixTimeToEfiTime(&Buffer->LastAccessTime,
                         ExtExtendedTime(Inode, EXT_I_ATIME, EXT_I_ATIME_EXTRA));
    ExtUnixTimeToEfiTime(&Buffer->ModificationTime,
                         ExtExtendedTime(Inode, EXT_I_MTIME, EXT_I_MTIME_EXTRA));
  } else {
    ExtUnixTimeToEfiTime(&Buffer->CreateTime, ExtReadLe32(Inode + EXT_I_MTIME));
    ExtUnixTimeToEfiTime(&Buffer->LastAccessTime, ExtReadLe32(Inode + EXT_I_ATIME));
    ExtUnixTimeToEfiTime(&Buffer->ModificationTime, ExtReadLe32(Inode + EXT_I_MTIME));
  }

  UINT16 Mode = ExtReadLe16(Inode + EXT_I_MODE);
  Buffer->Attribute = ExtInodeIsDirectory(Inode) ? EFI_FILE_DIRECTORY : 0;
  if ((Mode & EXT_WRITE_PERMISSION_BITS) == 0) {
    Buffer->Attribute |= EFI_FILE_READ_ONLY;
  }
  gExtBootServices->CopyMem(Buffer->FileName, (VOID *)Name, 2 * NameUnits + 2);
  return EFI_SUCCESS;
}

// The record of an open node. The root's directory is loaded first when its
// entries are not cached; a media error there releases the root, and its
// status is returned. Otherwise EFI_SUCCESS or EFI_BUFFER_TOO_SMALL.
EFI_STATUS ExtFillNodeInfo(EXT_NODE *Node, UINTN *BufferSize, EFI_FILE_INFO *Buffer) {
  if (Node->IsRoot && Node->Entries.First == NULL) {
    EFI_STATUS Status = ExtLoadDirectory(Node);
    if (ExtIsMediaError(Status)) {
      return Status;
    }
  }
  return ExtFillInfo(Node->Name, Node->Inode, Node->Volume, BufferSize, Buffer);
}

// The record of a cached directory entry: EFI_SUCCESS or EFI_BUFFER_TOO_SMALL.
EFI_STATUS ExtFillEntryInfo(EXT_DIR_ENTRY *Entry, EXT_VOLUME *Volume, UINTN *BufferSize,
                            EFI_FILE_INFO *Buffer) {
  return ExtFillInfo(Entry->Name, Entry->Inode, Volume, BufferSize, Buffer);
}
