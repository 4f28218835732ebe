// bench.efi: times file reads, directory listings, opens and OpenVolume on
// every Simple File System volume whose label starts with "QB-", through the
// file protocol only. Every volume has the same tree: big.bin, small.bin and
// the directory many\. Measurements go round the volumes one after the other
// (starting one volume later at each repetition), so that host noise hits
// them alike. Time is read from the TSC, calibrated against Stall.
//
// Usage: bench.efi [REPETITIONS]. Output, one record a line, for the host
// runner to check and summarise:
//   TSC ticks-per-second          (three calibrations, median first)
//   VOLUME label
//   T repetition row label ticks amount check1 check2
//   ERROR row label status
//   DONE
// File rows: amount is the bytes read, check1/check2 the word sum and the
// position-weighted word sum of the bytes. Directory rows: amount is the
// number of names listed or opened. OpenVolume rows: amount is the number of
// OpenVolume+Close pairs timed.
#include "efi_text.h"
#include "uefi_protocols.h"

// Stall is opaque in the shared declarations (the driver never calls it).
typedef EFI_STATUS(EFIAPI *BENCH_STALL)(UINTN Microseconds);

#define MAX_VOLUMES 16
#define NAME_UNITS 64
#define MAX_NAMES 8192
#define INFO_BYTES 4096
#define LINE_UNITS 512
#define WHOLE_FILE 0
#define OPEN_VOLUME_PAIRS 20
#define SHORT_ROW_SAMPLES 5
#define CALIBRATIONS 5
#define CALIBRATION_MICROSECONDS 100000

struct BENCH_VOLUME {
  EFI_HANDLE Handle;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem;
  EFI_FILE_PROTOCOL *Root;  // open during a repetition's directory and file rows
  BOOLEAN Mounted;          // reconnected and opened in this repetition
  CHAR16 Label[40];
  CHAR16 *Names;  // NAME_UNITS units per name, in listing order
  UINTN NameCount;
};

// Rows that take a few milliseconds are measured several times a repetition,
// so that a moment of host preemption does not decide their median.
struct FILE_ROW {
  const CHAR16 *Row;
  const CHAR16 *Path;
  UINTN Chunk;  // bytes per Read, WHOLE_FILE for one Read of the file size
  UINTN Samples;
};

static const FILE_ROW gFileRows[] = {
    {u"big-4k", u"big.bin", 4096, 1},
    {u"big-64k", u"big.bin", 65536, 1},
    {u"big-1m", u"big.bin", 1048576, 1},
    {u"big-whole", u"big.bin", WHOLE_FILE, 1},
    {u"small-4k", u"small.bin", 4096, SHORT_ROW_SAMPLES},
    {u"small-64k", u"small.bin", 65536, SHORT_ROW_SAMPLES},
    {u"small-1m", u"small.bin", 1048576, SHORT_ROW_SAMPLES},
    {u"small-whole", u"small.bin", WHOLE_FILE, SHORT_ROW_SAMPLES},
};

static EFI_BOOT_SERVICES *gBS;
static EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *gOut;
static BENCH_VOLUME gVolumes[MAX_VOLUMES];
static UINTN gVolumeCount;
static UINT8 *gReadBuffer;
static UINTN gReadBufferSize;
static UINT8 *gInfo;
static CHAR16 gLine[LINE_UNITS];

static VOID Print(const CHAR16 *Text) { gOut->OutputString(gOut, (CHAR16 *)Text); }

static UINT64 ReadTsc() { return __builtin_ia32_rdtsc(); }

static VOID PrintError(const CHAR16 *Row, const BENCH_VOLUME *Volume, EFI_STATUS Status) {
  CHAR16 *End = Append(gLine, u"ERROR ");
  End = Append(End, Row);
  End = Append(End, u" ");
  End = Append(End, Volume->Label);
  End = Append(End, u" 0x");
  End = AppendHex(End, Status, 16);
  Append(End, u"\r\n");
  Print(gLine);
}

static VOID PrintResult(UINTN Repetition, const CHAR16 *Row, const BENCH_VOLUME *Volume,
                        UINT64 Ticks, UINT64 Amount, UINT64 Check1, UINT64 Check2) {
  CHAR16 *End = Append(gLine, u"T ");
  End = AppendDecimal(End, Repetition);
  End = Append(End, u" ");
  End = Append(End, Row);
  End = Append(End, u" ");
  End = Append(End, Volume->Label);
  const UINT64 Values[] = {Ticks, Amount, Check1, Check2};
  for (UINT64 Value : Values) {
    End = Append(End, u" ");
    End = AppendDecimal(End, Value);
  }
  Append(End, u"\r\n");
  Print(gLine);
}

static BOOLEAN IsDotName(const CHAR16 *Name) {
  return Name[0] == u'.' && (Name[1] == 0 || (Name[1] == u'.' && Name[2] == 0));
}

// The repetition count: the last decimal word of the command line, 3 without.
static UINTN ParseRepetitions(EFI_HANDLE ImageHandle) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = NULL;
  if (EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Image)) ||
      Image->LoadOptions == NULL) {
    return 3;
  }
  const CHAR16 *Text = (const CHAR16 *)Image->LoadOptions;
  UINTN Units = Image->LoadOptionsSize / sizeof(CHAR16);
  UINTN Result = 3;
  UINTN Index = 0;
  while (Index < Units && Text[Index] != 0) {
    while (Index < Units && Text[Index] == u' ') {
      Index++;
    }
    UINTN Value = 0;
    UINTN Length = 0;
    BOOLEAN Digits = TRUE;
    while (Index < Units && Text[Index] != 0 && Text[Index] != u' ') {
      CHAR16 Unit = Text[Index++];
      Digits = Digits && Unit >= u'0' && Unit <= u'9';
      if (Digits && Value < 100000) {
        Value = Value * 10 + (Unit - u'0');
      }
      Length++;
    }
    if (Length != 0 && Digits && Value != 0 && Value <= 1000) {
      Result = Value;
    }
  }
  return Result;
}

// TSC ticks per second, from Stalls of 100 ms. A Stall can only end late
// (an interrupt or the host taking the CPU away at its end), never early, so
// the lowest rate is the truest. Prints it, then every calibration.
static UINT64 CalibrateTsc() {
  BENCH_STALL Stall = (BENCH_STALL)gBS->Stall;
  UINT64 Rates[CALIBRATIONS];
  UINT64 Lowest = ~0ULL;
  for (UINT64 &Rate : Rates) {
    UINT64 Start = ReadTsc();
    Stall(CALIBRATION_MICROSECONDS);
    Rate = (ReadTsc() - Start) * (1000000 / CALIBRATION_MICROSECONDS);
    Lowest = Rate < Lowest ? Rate : Lowest;
  }
  CHAR16 *End = Append(gLine, u"TSC ");
  End = AppendDecimal(End, Lowest);
  for (UINT64 Rate : Rates) {
    End = Append(End, u" ");
    End = AppendDecimal(End, Rate);
  }
  Append(End, u"\r\n");
  Print(gLine);
  return Lowest;
}

static BOOLEAN HasBenchLabel(const CHAR16 *Label) {
  return Label[0] == u'Q' && Label[1] == u'B' && Label[2] == u'-';
}

// Finds the volumes to measure; returns how many there are.
static UINTN FindVolumes() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, NULL,
                                        &Count, &Handles))) {
    return 0;
  }
  for (UINTN Index = 0; Index < Count && gVolumeCount < MAX_VOLUMES; Index++) {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = NULL;
    EFI_FILE_PROTOCOL *Root = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiSimpleFileSystemProtocolGuid,
                                      (VOID **)&FileSystem)) ||
        EFI_ERROR(FileSystem->OpenVolume(FileSystem, &Root))) {
      continue;
    }
    UINTN Bytes = INFO_BYTES;
    EFI_STATUS Status = Root->GetInfo(Root, &gEfiFileSystemVolumeLabelInfoIdGuid, &Bytes, gInfo);
    Root->Close(Root);
    const CHAR16 *Label = (const CHAR16 *)gInfo;
    if (EFI_ERROR(Status) || !HasBenchLabel(Label)) {
      continue;
    }
    BENCH_VOLUME *Volume = &gVolumes[gVolumeCount];
    UINTN Units = 0;
    while (Label[Units] != 0 && Label[Units] != u' ' && Units + 1 < sizeof(Volume->Label) / 2) {
      Volume->Label[Units] = Label[Units];
      Units++;
    }
    Volume->Label[Units] = 0;
    Volume->Handle = Handles[Index];
    Volume->FileSystem = FileSystem;
    if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, MAX_NAMES * NAME_UNITS * sizeof(CHAR16),
                                    (VOID **)&Volume->Names))) {
      break;
    }
    gVolumeCount++;
    CHAR16 *End = Append(gLine, u"VOLUME ");
    End = Append(End, Volume->Label);
    Append(End, u"\r\n");
    Print(gLine);
  }
  gBS->FreePool(Handles);
  return gVolumeCount;
}

// Disconnects every driver from the volume's controller and connects them
// again, so that the file-system driver starts from nothing: no cached
// blocks, directories or inodes survive. Returns the status of the connect.
static EFI_STATUS Reconnect(BENCH_VOLUME *Volume) {
  Volume->FileSystem = NULL;
  gBS->DisconnectController(Volume->Handle, NULL, NULL);
  EFI_STATUS Status = gBS->ConnectController(Volume->Handle, NULL, NULL, TRUE);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return gBS->HandleProtocol(Volume->Handle, &gEfiSimpleFileSystemProtocolGuid,
                             (VOID **)&Volume->FileSystem);
}

// The two checks of a run of bytes at byte Offset (a multiple of 8) of a
// file: the sum of its little-endian 64-bit words and the sum of each word
// times its one-based index in the file; a last partial word is zero-padded.
static VOID Checksum(const UINT8 *Bytes, UINTN Count, UINT64 Offset, UINT64 *Sum,
                     UINT64 *Weighted) {
  const UINT64 *Words = (const UINT64 *)Bytes;
  UINT64 Index = Offset / 8 + 1;
  UINT64 A = *Sum;
  UINT64 B = *Weighted;
  UINTN WordCount = Count / 8;
  for (UINTN Word = 0; Word < WordCount; Word++, Index++) {
    A += Words[Word];
    B += Words[Word] * Index;
  }
  if (Count % 8 != 0) {
    UINT64 Last = 0;
    for (UINTN Byte = Count % 8; Byte != 0; Byte--) {
      Last = (Last << 8) | Bytes[WordCount * 8 + Byte - 1];
    }
    A += Last;
    B += Last * Index;
  }
  *Sum = A;
  *Weighted = B;
}

// Reads one file from start to end in Row's chunks; only the Read calls are
// timed. Prints the result or the failing status.
static VOID MeasureFile(UINTN Repetition, const FILE_ROW *Row, BENCH_VOLUME *Volume) {
  EFI_FILE_PROTOCOL *File = NULL;
  EFI_STATUS Status =
      Volume->Root->Open(Volume->Root, &File, (CHAR16 *)Row->Path, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) {
    PrintError(Row->Row, Volume, Status);
    return;
  }
  UINTN InfoBytes = INFO_BYTES;
  Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoBytes, gInfo);
  UINT64 FileSize = ((EFI_FILE_INFO *)gInfo)->FileSize;
  if (!EFI_ERROR(Status) && FileSize > gReadBufferSize) {
    Status = EFI_BUFFER_TOO_SMALL;
  }
  UINT64 Ticks = 0;
  UINT64 Position = 0;
  UINT64 Sum = 0;
  UINT64 Weighted = 0;
  while (!EFI_ERROR(Status)) {
    UINTN Bytes = Row->Chunk == WHOLE_FILE ? (UINTN)FileSize : Row->Chunk;
    UINT64 Start = ReadTsc();
    Status = File->Read(File, &Bytes, gReadBuffer);
    Ticks += ReadTsc() - Start;
    if (EFI_ERROR(Status) || Bytes == 0) {
      break;
    }
    Checksum(gReadBuffer, Bytes, Position, &Sum, &Weighted);
    Position += Bytes;
    if (Row->Chunk == WHOLE_FILE) {
      break;
    }
  }
  File->Close(File);
  if (EFI_ERROR(Status)) {
    PrintError(Row->Row, Volume, Status);
    return;
  }
  PrintResult(Repetition, Row->Row, Volume, Ticks, Position, Sum, Weighted);
}

// Opens many\, reads every entry keeping the names, and closes it, all timed.
static VOID MeasureListing(UINTN Repetition, const CHAR16 *Row, BENCH_VOLUME *Volume) {
  UINT64 Start = ReadTsc();
  EFI_FILE_PROTOCOL *Directory = NULL;
  EFI_STATUS Status =
      Volume->Root->Open(Volume->Root, &Directory, (CHAR16 *)u"many", EFI_FILE_MODE_READ, 0);
  UINTN Count = 0;
  while (!EFI_ERROR(Status)) {
    UINTN Bytes = INFO_BYTES;
    Status = Directory->Read(Directory, &Bytes, gInfo);
    if (EFI_ERROR(Status) || Bytes == 0) {
      break;
    }
    const CHAR16 *Name = ((EFI_FILE_INFO *)gInfo)->FileName;
    if (IsDotName(Name) || Count == MAX_NAMES) {
      continue;
    }
    CHAR16 *Copy = Volume->Names + Count * NAME_UNITS;
    UINTN Units = 0;
    while (Name[Units] != 0 && Units + 1 < NAME_UNITS) {
      Copy[Units] = Name[Units];
      Units++;
    }
    Copy[Units] = 0;
    Count++;
  }
  if (Directory != NULL) {
    Directory->Close(Directory);
  }
  UINT64 Ticks = ReadTsc() - Start;
  if (EFI_ERROR(Status)) {
    PrintError(Row, Volume, Status);
    return;
  }
  Volume->NameCount = Count;
  PrintResult(Repetition, Row, Volume, Ticks, Count, 0, 0);
}

// Opens and closes every name of the last listing, in listing order, timed.
static VOID MeasureOpens(UINTN Repetition, BENCH_VOLUME *Volume) {
  EFI_FILE_PROTOCOL *Directory = NULL;
  EFI_STATUS Status =
      Volume->Root->Open(Volume->Root, &Directory, (CHAR16 *)u"many", EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) {
    PrintError(u"dir-open", Volume, Status);
    return;
  }
  UINTN Opened = 0;
  EFI_STATUS Failure = EFI_SUCCESS;
  UINT64 Start = ReadTsc();
  for (UINTN Index = 0; Index < Volume->NameCount; Index++) {
    EFI_FILE_PROTOCOL *File = NULL;
    Status = Directory->Open(Directory, &File, Volume->Names + Index * NAME_UNITS,
                             EFI_FILE_MODE_READ, 0);
    if (EFI_ERROR(Status)) {
      Failure = Status;
      continue;
    }
    File->Close(File);
    Opened++;
  }
  UINT64 Ticks = ReadTsc() - Start;
  Directory->Close(Directory);
  if (EFI_ERROR(Failure)) {
    PrintError(u"dir-open", Volume, Failure);
    return;
  }
  PrintResult(Repetition, u"dir-open", Volume, Ticks, Opened, 0, 0);
}

// OpenVolume and Close of the root, OPEN_VOLUME_PAIRS times, with no other
// handle of the volume open.
static VOID MeasureOpenVolume(UINTN Repetition, BENCH_VOLUME *Volume) {
  EFI_STATUS Status = EFI_SUCCESS;
  UINT64 Start = ReadTsc();
  for (UINTN Pair = 0; Pair < OPEN_VOLUME_PAIRS && !EFI_ERROR(Status); Pair++) {
    EFI_FILE_PROTOCOL *Root = NULL;
    Status = Volume->FileSystem->OpenVolume(Volume->FileSystem, &Root);
    if (!EFI_ERROR(Status)) {
      Root->Close(Root);
    }
  }
  UINT64 Ticks = ReadTsc() - Start;
  if (EFI_ERROR(Status)) {
    PrintError(u"open-volume", Volume, Status);
    return;
  }
  PrintResult(Repetition, u"open-volume", Volume, Ticks, OPEN_VOLUME_PAIRS, 0, 0);
}

static BENCH_VOLUME *VolumeInTurn(UINTN First, UINTN Turn) {
  return &gVolumes[(First + Turn) % gVolumeCount];
}

// One repetition: every row in turn, each row going round all volumes
// starting with volume First. A volume that cannot be reconnected and
// opened is left out of the repetition.
static VOID RunRepetition(UINTN Repetition, UINTN First) {
  for (UINTN Turn = 0; Turn < gVolumeCount; Turn++) {
    BENCH_VOLUME *Volume = VolumeInTurn(First, Turn);
    Volume->Root = NULL;
    Volume->Mounted = FALSE;
    EFI_STATUS Status = Reconnect(Volume);
    if (!EFI_ERROR(Status)) {
      Status = Volume->FileSystem->OpenVolume(Volume->FileSystem, &Volume->Root);
    }
    if (EFI_ERROR(Status)) {
      Volume->Root = NULL;
      PrintError(u"dir-first", Volume, Status);
      continue;
    }
    Volume->Mounted = TRUE;
    MeasureListing(Repetition, u"dir-first", Volume);
  }
  for (UINTN Turn = 0; Turn < gVolumeCount; Turn++) {
    BENCH_VOLUME *Volume = VolumeInTurn(First, Turn);
    if (Volume->Mounted) {
      MeasureListing(Repetition, u"dir-again", Volume);
    }
  }
  for (UINTN Turn = 0; Turn < gVolumeCount; Turn++) {
    BENCH_VOLUME *Volume = VolumeInTurn(First, Turn);
    if (Volume->Mounted) {
      MeasureOpens(Repetition, Volume);
    }
  }
  for (const FILE_ROW &Row : gFileRows) {
    for (UINTN Sample = 0; Sample < Row.Samples; Sample++) {
      for (UINTN Turn = 0; Turn < gVolumeCount; Turn++) {
        BENCH_VOLUME *Volume = VolumeInTurn(First, Turn);
        if (Volume->Mounted) {
          MeasureFile(Repetition, &Row, Volume);
        }
      }
    }
  }
  for (UINTN Index = 0; Index < gVolumeCount; Index++) {
    if (gVolumes[Index].Root != NULL) {
      gVolumes[Index].Root->Close(gVolumes[Index].Root);
      gVolumes[Index].Root = NULL;
    }
  }
  for (UINTN Sample = 0; Sample < SHORT_ROW_SAMPLES; Sample++) {
    for (UINTN Turn = 0; Turn < gVolumeCount; Turn++) {
      BENCH_VOLUME *Volume = VolumeInTurn(First, Turn);
      if (Volume->Mounted) {
        MeasureOpenVolume(Repetition, Volume);
      }
    }
  }
}

// Allocates the read buffer: as big as the biggest file of the first volume.
static EFI_STATUS AllocateReadBuffer() {
  EFI_FILE_PROTOCOL *Root = NULL;
  EFI_FILE_PROTOCOL *File = NULL;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = gVolumes[0].FileSystem;
  EFI_STATUS Status = FileSystem->OpenVolume(FileSystem, &Root);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = Root->Open(Root, &File, (CHAR16 *)u"big.bin", EFI_FILE_MODE_READ, 0);
  if (!EFI_ERROR(Status)) {
    UINTN Bytes = INFO_BYTES;
    Status = File->GetInfo(File, &gEfiFileInfoGuid, &Bytes, gInfo);
    File->Close(File);
  }
  Root->Close(Root);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  gReadBufferSize = (UINTN)((EFI_FILE_INFO *)gInfo)->FileSize;
  if (gReadBufferSize < (1U << 20)) {
    gReadBufferSize = 1U << 20;
  }
  Status = gBS->AllocatePool(EfiBootServicesData, gReadBufferSize, (VOID **)&gReadBuffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Touched once, so that no measurement pays for the host's first touch of
  // these pages.
  gBS->SetMem(gReadBuffer, gReadBufferSize, 0);
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI BenchMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gBS = SystemTable->BootServices;
  gOut = (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *)SystemTable->ConOut;
  UINTN Repetitions = ParseRepetitions(ImageHandle);

  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, INFO_BYTES, (VOID **)&gInfo);
  if (EFI_ERROR(Status)) {
    Print(u"ERROR out of resources\r\n");
    return Status;
  }
  CalibrateTsc();
  if (FindVolumes() == 0) {
    Print(u"ERROR no volume labelled QB-...\r\n");
    return EFI_NOT_FOUND;
  }
  Status = AllocateReadBuffer();
  if (EFI_ERROR(Status)) {
    PrintError(u"setup", &gVolumes[0], Status);
    return Status;
  }
  for (UINTN Repetition = 0; Repetition < Repetitions; Repetition++) {
    RunRepetition(Repetition, Repetition % gVolumeCount);
  }
  Print(u"DONE\r\n");
  return EFI_SUCCESS;
}
