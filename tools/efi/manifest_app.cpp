// manifest.efi: walks every Simple File System volume through the file
// protocol only and prints, per volume, "VOLUME label", one "D path" or
// "F path size crc32" line per entry, then "END". Names are printed with
// bytes outside printable ASCII (and the backslash) as \xNN escapes. Each file
// is also opened as ".\\name", which must reach the same file.
#include "efi_text.h"
#include "uefi_protocols.h"

static EFI_BOOT_SERVICES *gBS;
static EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *gOut;
static UINT32 gCrcTable[256];

#define PATH_UNITS 4096
#define LINE_UNITS 8192
#define READ_BYTES (1U << 20)

static VOID Print(const CHAR16 *Text) { gOut->OutputString(gOut, (CHAR16 *)Text); }

// A name unit as printed: printable ASCII as is, anything else as \xNN of its
// low byte (the driver widens each on-disk byte by sign extension).
static CHAR16 *AppendName(CHAR16 *To, const CHAR16 *Name) {
  for (; *Name != 0; Name++) {
    if (*Name >= 0x20 && *Name < 0x7F && *Name != u'\\') {
      *To++ = *Name;
    } else {
      *To++ = u'\\';
      *To++ = u'x';
      To = AppendHex(To, *Name & 0xFF, 2);
    }
  }
  *To = 0;
  return To;
}

static VOID InitCrc() {
  for (UINT32 Index = 0; Index < 256; Index++) {
    UINT32 Value = Index;
    for (int Bit = 0; Bit < 8; Bit++) {
      Value = (Value & 1) ? 0xEDB88320U ^ (Value >> 1) : Value >> 1;
    }
    gCrcTable[Index] = Value;
  }
}

static BOOLEAN IsDotName(const CHAR16 *Name) {
  return Name[0] == u'.' && (Name[1] == 0 || (Name[1] == u'.' && Name[2] == 0));
}

struct WALK {
  UINT8 *ReadBuffer;
  UINT8 *InfoBuffer;
  CHAR16 *Line;
};

static VOID PrintFailure(const CHAR16 *What, const CHAR16 *Path, EFI_STATUS Status, WALK *Walk) {
  CHAR16 *End = Append(Walk->Line, u"ERROR ");
  End = Append(End, What);
  End = Append(End, u" ");
  End = Append(End, Path);
  End = Append(End, u" 0x");
  End = AppendHex(End, Status, 16);
  Append(End, u"\r\n");
  Print(Walk->Line);
}

// Opens ".\\Name" (a run of two separators after ".") in Directory: a file
// system that counts the run as one separator reaches the same file, of
// Size bytes. Prints an ERROR line otherwise.
static VOID CheckDoubledSeparator(EFI_FILE_PROTOCOL *Directory, const CHAR16 *Name,
                                  const CHAR16 *Path, UINT64 Size, WALK *Walk) {
  CHAR16 Doubled[264];
  CHAR16 *End = Append(Doubled, u".\\\\");
  Append(End, Name);
  EFI_FILE_PROTOCOL *File = NULL;
  EFI_STATUS Status = Directory->Open(Directory, &File, Doubled, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) {
    PrintFailure(u"open-doubled-separator", Path, Status, Walk);
    return;
  }
  UINTN Bytes = READ_BYTES;
  Status = File->GetInfo(File, &gEfiFileInfoGuid, &Bytes, Walk->InfoBuffer);
  EFI_FILE_INFO *Info = (EFI_FILE_INFO *)Walk->InfoBuffer;
  if (!EFI_ERROR(Status) &&
      ((Info->Attribute & EFI_FILE_DIRECTORY) != 0 || Info->FileSize != Size)) {
    Status = EFI_NOT_FOUND;
  }
  if (EFI_ERROR(Status)) {
    PrintFailure(u"open-doubled-separator", Path, Status, Walk);
  }
  File->Close(File);
}

// Prints the "F" line of the file Name in Directory, listed with ListedSize
// bytes, after the check of a doubled separator.
static VOID PrintFile(EFI_FILE_PROTOCOL *Directory, const CHAR16 *Name, const CHAR16 *Path,
                      UINT64 ListedSize, WALK *Walk) {
  EFI_FILE_PROTOCOL *File = NULL;
  EFI_STATUS Status = Directory->Open(Directory, &File, (CHAR16 *)Name, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) {
    PrintFailure(u"open", Path, Status, Walk);
    return;
  }
  CheckDoubledSeparator(Directory, Name, Path, ListedSize, Walk);
  UINT32 Crc = 0xFFFFFFFFU;
  UINT64 Size = 0;
  for (;;) {
    UINTN Bytes = READ_BYTES;
    Status = File->Read(File, &Bytes, Walk->ReadBuffer);
    if (EFI_ERROR(Status)) {
      PrintFailure(u"read", Path, Status, Walk);
      File->Close(File);
      return;
    }
    if (Bytes == 0) {
      break;
    }
    for (UINTN Index = 0; Index < Bytes; Index++) {
      Crc = gCrcTable[(Crc ^ Walk->ReadBuffer[Index]) & 0xFF] ^ (Crc >> 8);
    }
    Size += Bytes;
  }
  File->Close(File);
  CHAR16 *End = Append(Walk->Line, u"F ");
  End = Append(End, Path);
  End = Append(End, u" ");
  End = AppendDecimal(End, Size);
  End = Append(End, u" ");
  End = AppendHex(End, ~Crc, 8);
  Append(End, u"\r\n");
  Print(Walk->Line);
}

// Walks Directory, whose printed path is Path (empty at the root).
static VOID WalkDirectory(EFI_FILE_PROTOCOL *Directory, CHAR16 *Path, UINTN PathLength,
                          WALK *Walk) {
  for (;;) {
    UINTN Bytes = READ_BYTES;
    EFI_STATUS Status = Directory->Read(Directory, &Bytes, Walk->InfoBuffer);
    if (EFI_ERROR(Status)) {
      PrintFailure(u"list", Path, Status, Walk);
      return;
    }
    if (Bytes == 0) {
      return;
    }
    EFI_FILE_INFO *Info = (EFI_FILE_INFO *)Walk->InfoBuffer;
    if (IsDotName(Info->FileName)) {
      continue;
    }
    CHAR16 *End = Path + PathLength;
    if (PathLength != 0) {
      *End++ = u'/';
    }
    End = AppendName(End, Info->FileName);
    UINTN ChildLength = (UINTN)(End - Path);

    // The name buffer is reused by the recursion: keep our own copy.
    CHAR16 Name[260];
    UINTN Units = 0;
    while (Info->FileName[Units] != 0 && Units < 259) {
      Name[Units] = Info->FileName[Units];
      Units++;
    }
    Name[Units] = 0;
    BOOLEAN IsDirectory = (Info->Attribute & EFI_FILE_DIRECTORY) != 0;
    UINT64 FileSize = Info->FileSize;

    if (IsDirectory) {
      CHAR16 *LineEnd = Append(Walk->Line, u"D ");
      LineEnd = Append(LineEnd, Path);
      Append(LineEnd, u"\r\n");
      Print(Walk->Line);
      EFI_FILE_PROTOCOL *Child = NULL;
      Status = Directory->Open(Directory, &Child, Name, EFI_FILE_MODE_READ, 0);
      if (EFI_ERROR(Status)) {
        PrintFailure(u"open", Path, Status, Walk);
      } else {
        WalkDirectory(Child, Path, ChildLength, Walk);
        Child->Close(Child);
      }
    } else {
      PrintFile(Directory, Name, Path, FileSize, Walk);
    }
    Path[PathLength] = 0;
  }
}

extern "C" EFI_STATUS EFIAPI ManifestMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  gBS = SystemTable->BootServices;
  gOut = (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *)SystemTable->ConOut;
  InitCrc();

  WALK Walk;
  CHAR16 *Path = NULL;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, READ_BYTES, (VOID **)&Walk.ReadBuffer)) ||
      EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, READ_BYTES, (VOID **)&Walk.InfoBuffer)) ||
      EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, LINE_UNITS * 2, (VOID **)&Walk.Line)) ||
      EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, PATH_UNITS * 2, (VOID **)&Path))) {
    Print(u"ERROR out of resources\r\n");
    return EFI_OUT_OF_RESOURCES;
  }

  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, NULL,
                                              &Count, &Handles);
  if (EFI_ERROR(Status)) {
    Print(u"ERROR no file systems\r\n");
    return Status;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = NULL;
    EFI_FILE_PROTOCOL *Root = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiSimpleFileSystemProtocolGuid,
                                      (VOID **)&FileSystem)) ||
        EFI_ERROR(FileSystem->OpenVolume(FileSystem, &Root))) {
      continue;
    }
    UINTN Bytes = READ_BYTES;
    CHAR16 *End = Append(Walk.Line, u"VOLUME ");
    if (!EFI_ERROR(Root->GetInfo(Root, &gEfiFileSystemVolumeLabelInfoIdGuid, &Bytes,
                                 Walk.InfoBuffer))) {
      End = AppendName(End, (CHAR16 *)Walk.InfoBuffer);
    }
    Append(End, u"\r\n");
    Print(Walk.Line);
    Path[0] = 0;
    WalkDirectory(Root, Path, 0, &Walk);
    Root->Close(Root);
    Print(u"END\r\n");
  }
  gBS->FreePool(Handles);
  gBS->FreePool(Walk.ReadBuffer);
  gBS->FreePool(Walk.InfoBuffer);
  gBS->FreePool(Walk.Line);
  gBS->FreePool(Path);
  return EFI_SUCCESS;
}
