// bench.efi: times file reads, directory listings, opens and OpenVolume on
// every Simple File System volume whose label starts with "QB-", through the
// file protocol only. Every volume has the same tree: big.bin, small.bin and
// the directory many\. Each repetition reconnects every volume, then measures
// the rows one after the other; within a row the volumes take turns slice by
// slice (1 MiB of a file, 250 names), starting one volume later at each
// repetition, so that the host's changing load falls on all volumes alike.
// Time is read from the TSC, calibrated against Stall.
//
// Usage: bench.efi [REPETITIONS]. Output, one record a line, for the host
// runner to check and summarise:
//   TSC ticks-per-second calibration...   (the rate used, then every calibration)
//   VOLUME label
//   T repetition row label ticks amount check1 check2
//   D repetition request-bytes ticks
//   ERROR row label status
//   DONE
// File rows: amount is the bytes read, check1/check2 the word sum and the
// position-weighted word sum of the bytes. Directory rows: amount is the
// number of names listed or opened. OpenVolume rows: amount is the number of
// OpenVolume+Close pairs timed. D records time the disk alone: DISK_BYTES
// read through the FAT32 volume's Block I/O in requests of one size.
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
#define CALIBRATIONS 5
#define CALIBRATION_MICROSECONDS 100000
// Work a volume does in one turn before the next volume takes over.
#define SLICE_BYTES (1U << 20)
#define SLICE_ENTRIES 250
#define SLICE_NAMES 250
#define OPEN_VOLUME_PAIRS 20
#define BASELINE_LABEL u"QB-FAT"
#define DISK_BYTES (64U << 20)
#define DISK_SAMPLES 3

enum ROW_KIND { ROW_FILE, ROW_LISTING, ROW_OPENS, ROW_OPEN_VOLUME };

// What the row of a volume has done so far.
struct MEASUREMENT {
  EFI_FILE_PROTOCOL *Handle;  // the file or directory the row works on
  EFI_STATUS Status;
  BOOLEAN Done;
  UINT64 Ticks;
  UINT64 Amount;  // bytes read, names listed or opened, OpenVolume pairs
  UINT64 FileSize;
  UINT64 Sum;
  UINT64 Weighted;
};

struct BENCH_VOLUME {
  EFI_HANDLE Handle;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem;
  EFI_FILE_PROTOCOL *Root;  // open from the reconnection to the OpenVolume row
  BOOLEAN Mounted;          // reconnected and opened in this repetition
  CHAR16 Label[40];
  CHAR16 *Names;  // NAME_UNITS units per name, in listing order
  UINTN NameCount;
  MEASUREMENT Run;
};

// The rows in the order they are measured; the first listing must come
// first, right after the volumes are reconnected. Rows of a few
// milliseconds are measured several times a repetition, so that a moment of
// host preemption does not decide their median.
struct BENCH_ROW {
  const CHAR16 *Name;
  ROW_KIND Kind;
  const CHAR16 *Path;  // file rows: the file
  UINTN Chunk;         // file rows: bytes per Read, WHOLE_FILE for one Read
  UINTN Samples;
};

static const BENCH_ROW gRows[] = {
    {u"dir-first", ROW_LISTING, NULL, 0, 1},
    {u"dir-again", ROW_LISTING, NULL, 0, 1},
    {u"dir-open", ROW_OPENS, NULL, 0, 1},
    {u"big-4k", ROW_FILE, u"big.bin", 4096, 1},
    {u"big-64k", ROW_FILE, u"big.bin", 65536, 1},
    {u"big-1m", ROW_FILE, u"big.bin", 1048576, 1},
    {u"big-whole", ROW_FILE, u"big.bin", WHOLE_FILE, 3},
    {u"small-4k", ROW_FILE, u"small.bin", 4096, 9},
    {u"small-64k", ROW_FILE, u"small.bin", 65536, 9},
    {u"small-1m", ROW_FILE, u"small.bin", 1048576, 9},
    {u"small-whole", ROW_FILE, u"small.bin", WHOLE_FILE, 9},
    {u"open-volume", ROW_OPEN_VOLUME, NULL, 0, 9},
};

// Request sizes of the disk-alone rows: a file of n runs needs at least n
// requests, whatever reads it.
static const UINTN gDiskRequestSizes[] = {64U << 20, 4U << 20, 1U << 20, 256U << 10};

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

// Prints "ERROR row label status".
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

// Prints "T repetition row label ticks amount check1 check2".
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

// Prints the TSC's ticks per second, measured over Stalls of 100 ms. A Stall
// can only end late (an interrupt or the host taking the CPU away at its
// end), never early, so the lowest rate is the truest: it comes first, then
// every calibration.
static VOID PrintTscRate() {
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

// Starts Row on Volume with what is not timed: opening the file (and
// learning its size) or the directory whose names are opened.
static VOID BeginRow(const BENCH_ROW *Row, BENCH_VOLUME *Volume) {
  MEASUREMENT *Run = &Volume->Run;
  *Run = MEASUREMENT{};
  EFI_FILE_PROTOCOL *Root = Volume->Root;
  if (Row->Kind == ROW_FILE) {
    Run->Status = Root->Open(Root, &Run->Handle, (CHAR16 *)Row->Path, EFI_FILE_MODE_READ, 0);
    if (!EFI_ERROR(Run->Status)) {
      UINTN Bytes = INFO_BYTES;
      Run->Status = Run->Handle->GetInfo(Run->Handle, &gEfiFileInfoGuid, &Bytes, gInfo);
      Run->FileSize = ((EFI_FILE_INFO *)gInfo)->FileSize;
    }
    if (!EFI_ERROR(Run->Status) && Run->FileSize > gReadBufferSize) {
      Run->Status = EFI_BUFFER_TOO_SMALL;
    }
  } else if (Row->Kind == ROW_OPENS) {
    Run->Status = Root->Open(Root, &Run->Handle, (CHAR16 *)u"many", EFI_FILE_MODE_READ, 0);
  }
  Run->Done = EFI_ERROR(Run->Status);
}

// Reads the next slice of the file: SLICE_BYTES in the row's chunks, or the
// whole file in one Read. Only the Read calls are timed.
static VOID FileStep(const BENCH_ROW *Row, MEASUREMENT *Run) {
  UINTN Chunk = Row->Chunk == WHOLE_FILE ? (UINTN)Run->FileSize : Row->Chunk;
  UINTN Reads = Row->Chunk == WHOLE_FILE || Chunk >= SLICE_BYTES ? 1 : SLICE_BYTES / Chunk;
  for (UINTN Read = 0; Read < Reads; Read++) {
    UINTN Bytes = Chunk;
    UINT64 Start = ReadTsc();
    EFI_STATUS Status = Run->Handle->Read(Run->Handle, &Bytes, gReadBuffer);
    Run->Ticks += ReadTsc() - Start;
    if (EFI_ERROR(Status) || Bytes == 0) {
      Run->Status = Status;
      Run->Done = TRUE;
      return;
    }
    Checksum(gReadBuffer, Bytes, Run->Amount, &Run->Sum, &Run->Weighted);
    Run->Amount += Bytes;
  }
  Run->Done = Row->Chunk == WHOLE_FILE;
}

// Lists the next SLICE_ENTRIES entries of many\, keeping the names; the
// first turn opens it, the last closes it. The file-protocol calls are timed.
static VOID ListingStep(BENCH_VOLUME *Volume) {
  MEASUREMENT *Run = &Volume->Run;
  if (Run->Handle == NULL) {
    UINT64 Start = ReadTsc();
    Run->Status = Volume->Root->Open(Volume->Root, &Run->Handle, (CHAR16 *)u"many",
                                     EFI_FILE_MODE_READ, 0);
    Run->Ticks += ReadTsc() - Start;
    if (EFI_ERROR(Run->Status)) {
      Run->Handle = NULL;
      Run->Done = TRUE;
      return;
    }
  }
  for (UINTN Entry = 0; Entry < SLICE_ENTRIES; Entry++) {
    UINTN Bytes = INFO_BYTES;
    UINT64 Start = ReadTsc();
    EFI_STATUS Status = Run->Handle->Read(Run->Handle, &Bytes, gInfo);
    Run->Ticks += ReadTsc() - Start;
    if (EFI_ERROR(Status) || Bytes == 0) {
      Start = ReadTsc();
      Run->Handle->Close(Run->Handle);
      Run->Ticks += ReadTsc() - Start;
      Run->Handle = NULL;
      Run->Status = Status;
      Run->Done = TRUE;
      Volume->NameCount = Run->Amount < MAX_NAMES ? (UINTN)Run->Amount : MAX_NAMES;
      return;
    }
    const CHAR16 *Name = ((EFI_FILE_INFO *)gInfo)->FileName;
    if (IsDotName(Name)) {
      continue;
    }
    if (Run->Amount < MAX_NAMES) {
      CHAR16 *Copy = Volume->Names + Run->Amount * NAME_UNITS;
      UINTN Units = 0;
      while (Name[Units] != 0 && Units + 1 < NAME_UNITS) {
        Copy[Units] = Name[Units];
        Units++;
      }
      Copy[Units] = 0;
    }
    Run->Amount++;
  }
}

// Opens and closes the next SLICE_NAMES names of the last listing, in
// listing order, timed.
static VOID OpensStep(BENCH_VOLUME *Volume) {
  MEASUREMENT *Run = &Volume->Run;
  UINT64 Start = ReadTsc();
  for (UINTN Name = 0; Name < SLICE_NAMES && Run->Amount < Volume->NameCount; Name++) {
    EFI_FILE_PROTOCOL *File = NULL;
    EFI_STATUS Status = Run->Handle->Open(Run->Handle, &File,
                                          Volume->Names + Run->Amount * NAME_UNITS,
                                          EFI_FILE_MODE_READ, 0);
    if (EFI_ERROR(Status)) {
      Run->Status = Status;
      Run->Done = TRUE;
      break;
    }
    File->Close(File);
    Run->Amount++;
  }
  Run->Ticks += ReadTsc() - Start;
  Run->Done = Run->Done || Run->Amount == Volume->NameCount;
}

// OpenVolume and Close of the root OPEN_VOLUME_PAIRS times, timed; no other
// handle of the volume is open.
static VOID OpenVolumeStep(BENCH_VOLUME *Volume) {
  MEASUREMENT *Run = &Volume->Run;
  UINT64 Start = ReadTsc();
  for (UINTN Pair = 0; Pair < OPEN_VOLUME_PAIRS; Pair++) {
    EFI_FILE_PROTOCOL *Root = NULL;
    Run->Status = Volume->FileSystem->OpenVolume(Volume->FileSystem, &Root);
    if (EFI_ERROR(Run->Status)) {
      break;
    }
    Root->Close(Root);
    Run->Amount++;
  }
  Run->Ticks += ReadTsc() - Start;
  Run->Done = TRUE;
}

// Closes what the row left open and prints its result or failure.
static VOID FinishRow(UINTN Repetition, const BENCH_ROW *Row, BENCH_VOLUME *Volume) {
  MEASUREMENT *Run = &Volume->Run;
  if (Run->Handle != NULL) {
    Run->Handle->Close(Run->Handle);
    Run->Handle = NULL;
  }
  if (EFI_ERROR(Run->Status)) {
    PrintError(Row->Name, Volume, Run->Status);
    return;
  }
  PrintResult(Repetition, Row->Name, Volume, Run->Ticks, Run->Amount, Run->Sum, Run->Weighted);
}

static BENCH_VOLUME *VolumeInTurn(UINTN First, UINTN Turn) {
  return &gVolumes[(First + Turn) % gVolumeCount];
}

// Measures one row on every mounted volume. The volumes take turns, each
// doing one slice of the row at a time starting with volume First, so that
// changes in the host's load fall on all of them alike.
static VOID MeasureRow(UINTN Repetition, const BENCH_ROW *Row, UINTN First) {
  for (UINTN Turn = 0; Turn < gVolumeCount; Turn++) {
    BENCH_VOLUME *Volume = VolumeInTurn(First, Turn);
    if (Volume->Mounted) {
      BeginRow(Row, Volume);
    }
  }
  BOOLEAN Busy = TRUE;
  while (Busy) {
    Busy = FALSE;
    for (UINTN Turn = 0; Turn < gVolumeCount; Turn++) {
      BENCH_VOLUME *Volume = VolumeInTurn(First, Turn);
      if (!Volume->Mounted || Volume->Run.Done) {
        continue;
      }
      Busy = TRUE;
      if (Row->Kind == ROW_FILE) {
        FileStep(Row, &Volume->Run);
      } else if (Row->Kind == ROW_LISTING) {
        ListingStep(Volume);
      } else if (Row->Kind == ROW_OPENS) {
        OpensStep(Volume);
      } else {
        OpenVolumeStep(Volume);
      }
    }
  }
  for (UINTN Turn = 0; Turn < gVolumeCount; Turn++) {
    BENCH_VOLUME *Volume = VolumeInTurn(First, Turn);
    if (Volume->Mounted) {
      FinishRow(Repetition, Row, Volume);
    }
  }
}

static VOID CloseRoots() {
  for (UINTN Index = 0; Index < gVolumeCount; Index++) {
    if (gVolumes[Index].Root != NULL) {
      gVolumes[Index].Root->Close(gVolumes[Index].Root);
      gVolumes[Index].Root = NULL;
    }
  }
}

static BOOLEAN SameText(const CHAR16 *A, const CHAR16 *B) {
  while (*A != 0 && *A == *B) {
    A++;
    B++;
  }
  return *A == *B;
}

// Times the disk alone: DISK_BYTES from the start of the FAT32 volume's disk
// into the read buffer, through its Block I/O, in requests of each size of
// gDiskRequestSizes; prints the best of DISK_SAMPLES readings per size.
static VOID MeasureDisk(UINTN Repetition) {
  BENCH_VOLUME *Volume = NULL;
  for (UINTN Index = 0; Index < gVolumeCount; Index++) {
    if (SameText(gVolumes[Index].Label, BASELINE_LABEL)) {
      Volume = &gVolumes[Index];
    }
  }
  if (Volume == NULL) {
    return;
  }
  EFI_BLOCK_IO_PROTOCOL *BlockIo = NULL;
  EFI_STATUS Status =
      gBS->HandleProtocol(Volume->Handle, &gEfiBlockIoProtocolGuid, (VOID **)&BlockIo);
  if (!EFI_ERROR(Status) && (gReadBufferSize < DISK_BYTES ||
                             (BlockIo->Media->LastBlock + 1) * BlockIo->Media->BlockSize <
                                 DISK_BYTES)) {
    Status = EFI_BAD_BUFFER_SIZE;
  }
  for (UINTN Size : gDiskRequestSizes) {
    UINT64 Best = ~0ULL;
    for (UINTN Sample = 0; Sample < DISK_SAMPLES && !EFI_ERROR(Status); Sample++) {
      UINT64 Start = ReadTsc();
      for (UINTN Done = 0; Done < DISK_BYTES && !EFI_ERROR(Status); Done += Size) {
        Status = BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId,
                                     Done / BlockIo->Media->BlockSize, Size, gReadBuffer + Done);
      }
      UINT64 Ticks = ReadTsc() - Start;
      Best = Ticks < Best ? Ticks : Best;
    }
    if (EFI_ERROR(Status)) {
      PrintError(u"disk", Volume, Status);
      return;
    }
    CHAR16 *End = Append(gLine, u"D ");
    End = AppendDecimal(End, Repetition);
    End = Append(End, u" ");
    End = AppendDecimal(End, Size);
    End = Append(End, u" ");
    End = AppendDecimal(End, Best);
    Append(End, u"\r\n");
    Print(gLine);
  }
}

// One repetition: every volume reconnected and its root opened, then every
// row in turn (the first listing first, on volumes that nothing has read
// since they were connected). A volume that cannot be reconnected and opened
// is left out of the repetition.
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
      PrintError(u"reconnect", Volume, Status);
      continue;
    }
    Volume->Mounted = TRUE;
  }
  for (const BENCH_ROW &Row : gRows) {
    if (Row.Kind == ROW_OPEN_VOLUME) {
      CloseRoots();
    }
    for (UINTN Sample = 0; Sample < Row.Samples; Sample++) {
      MeasureRow(Repetition, &Row, First);
    }
  }
  CloseRoots();
  MeasureDisk(Repetition);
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
  PrintTscRate();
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
