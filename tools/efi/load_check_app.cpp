// loadcheck.efi: loads driver images from its own volume through the
// firmware's LoadImage, as the shell's load does, and reports what the
// firmware answered. Started as the boot application of a machine that
// enforces Secure Boot (where the shell is unavailable), it prints
// "LOAD name status" for each of unsigned.efi, stranger.efi, tampered.efi and
// signed.efi, starts each image that loads, connects every controller, prints
// "READ text" with the start of hello.txt from each volume that has one, then
// "END".
#include "uefi_protocols.h"

static EFI_BOOT_SERVICES *gBS;
static EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *gOut;

#define MEDIA_DEVICE_PATH 4
#define MEDIA_FILEPATH_DP 4
#define END_DEVICE_PATH_TYPE 0x7F
#define PATH_BYTES 1024

static VOID Print(const CHAR16 *Text) { gOut->OutputString(gOut, (CHAR16 *)Text); }

static CHAR16 *Append(CHAR16 *To, const CHAR16 *Text) {
  while (*Text != 0) {
    *To++ = *Text++;
  }
  *To = 0;
  return To;
}

static CHAR16 *AppendHex(CHAR16 *To, UINT64 Value) {
  static const char Hex[] = "0123456789abcdef";
  for (UINT32 Index = 0; Index < 16; Index++) {
    To[Index] = (CHAR16)Hex[(Value >> (4 * (15 - Index))) & 0xF];
  }
  To[16] = 0;
  return To + 16;
}

static UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Length[0] | ((UINTN)Node->Length[1] << 8);
}

// Writes into Path the device path of Volume followed by a file-path node for
// Name. EFI_BUFFER_TOO_SMALL when it does not fit in PATH_BYTES.
static EFI_STATUS FilePath(EFI_DEVICE_PATH_PROTOCOL *Volume, const CHAR16 *Name, UINT8 *Path) {
  UINTN Used = 0;
  for (EFI_DEVICE_PATH_PROTOCOL *Node = Volume; Node->Type != END_DEVICE_PATH_TYPE;
       Node = (EFI_DEVICE_PATH_PROTOCOL *)((UINT8 *)Node + NodeLength(Node))) {
    UINTN Length = NodeLength(Node);
    if (Length < 4 || Used + Length > PATH_BYTES / 2) {
      return EFI_BUFFER_TOO_SMALL;
    }
    gBS->CopyMem(Path + Used, Node, Length);
    Used += Length;
  }
  UINTN NameUnits = 0;
  while (Name[NameUnits] != 0) {
    NameUnits++;
  }
  UINTN FileLength = 4 + (NameUnits + 2) * sizeof(CHAR16);
  if (Used + FileLength + 4 > PATH_BYTES) {
    return EFI_BUFFER_TOO_SMALL;
  }
  UINT8 *File = Path + Used;
  File[0] = MEDIA_DEVICE_PATH;
  File[1] = MEDIA_FILEPATH_DP;
  File[2] = (UINT8)FileLength;
  File[3] = (UINT8)(FileLength >> 8);
  CHAR16 *Text = (CHAR16 *)(File + 4);
  *Text++ = u'\\';
  gBS->CopyMem(Text, (VOID *)Name, (NameUnits + 1) * sizeof(CHAR16));
  UINT8 *End = File + FileLength;
  End[0] = END_DEVICE_PATH_TYPE;
  End[1] = 0xFF;
  End[2] = 4;
  End[3] = 0;
  return EFI_SUCCESS;
}

static VOID Report(const CHAR16 *What, const CHAR16 *Name, EFI_STATUS Status) {
  CHAR16 Line[128];
  CHAR16 *End = Append(Line, What);
  End = Append(End, Name);
  End = Append(End, u" ");
  End = AppendHex(End, Status);
  Append(End, u"\r\n");
  Print(Line);
}

// Loads Name from the volume at Volume and starts it when the firmware lets it load.
static VOID LoadAndStart(EFI_HANDLE ImageHandle, EFI_DEVICE_PATH_PROTOCOL *Volume,
                         const CHAR16 *Name, UINT8 *Path) {
  EFI_STATUS Status = FilePath(Volume, Name, Path);
  EFI_HANDLE Loaded = NULL;
  if (!EFI_ERROR(Status)) {
    Status = gBS->LoadImage(FALSE, ImageHandle, (EFI_DEVICE_PATH_PROTOCOL *)Path, NULL, 0,
                            &Loaded);
  }
  Report(u"LOAD ", Name, Status);
  if (!EFI_ERROR(Status)) {
    Report(u"START ", Name, gBS->StartImage(Loaded, NULL, NULL));
  }
}

// Prints the first line of hello.txt from every volume that has it.
static VOID ReadHello() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, NULL,
                                        &Count, &Handles))) {
    return;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = NULL;
    EFI_FILE_PROTOCOL *Root = NULL;
    EFI_FILE_PROTOCOL *File = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiSimpleFileSystemProtocolGuid,
                                      (VOID **)&FileSystem)) ||
        EFI_ERROR(FileSystem->OpenVolume(FileSystem, &Root))) {
      continue;
    }
    if (!EFI_ERROR(Root->Open(Root, &File, (CHAR16 *)u"hello.txt", EFI_FILE_MODE_READ, 0))) {
      CHAR8 Bytes[96];
      UINTN Size = sizeof(Bytes) - 1;
      if (!EFI_ERROR(File->Read(File, &Size, Bytes))) {
        CHAR16 Line[128];
        CHAR16 *End = Append(Line, u"READ ");
        for (UINTN At = 0; At < Size && Bytes[At] >= 0x20 && Bytes[At] < 0x7F; At++) {
          *End++ = (CHAR16)Bytes[At];
        }
        Append(End, u"\r\n");
        Print(Line);
      }
      File->Close(File);
    }
    Root->Close(Root);
  }
  gBS->FreePool(Handles);
}

extern "C" EFI_STATUS EFIAPI LoadCheckMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gBS = SystemTable->BootServices;
  gOut = (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *)SystemTable->ConOut;

  EFI_LOADED_IMAGE_PROTOCOL *Self = NULL;
  EFI_DEVICE_PATH_PROTOCOL *Volume = NULL;
  UINT8 *Path = NULL;
  if (EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Self)) ||
      EFI_ERROR(gBS->HandleProtocol(Self->DeviceHandle, &gEfiDevicePathProtocolGuid,
                                    (VOID **)&Volume)) ||
      EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, PATH_BYTES, (VOID **)&Path))) {
    Print(u"ERROR no volume path\r\nEND\r\n");
    return EFI_NOT_FOUND;
  }
  Print(u"\r\nLOADCHECK\r\n");
  static const CHAR16 *const Names[] = {u"unsigned.efi", u"stranger.efi", u"tampered.efi",
                                        u"signed.efi"};
  for (const CHAR16 *Name : Names) {
    LoadAndStart(ImageHandle, Volume, Name, Path);
  }
  gBS->FreePool(Path);

  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  if (!EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, NULL, NULL, &Count, &Handles))) {
    for (UINTN Index = 0; Index < Count; Index++) {
      gBS->ConnectController(Handles[Index], NULL, NULL, TRUE);
    }
    gBS->FreePool(Handles);
  }
  ReadHello();
  Print(u"END\r\n");
  return EFI_SUCCESS;
}
