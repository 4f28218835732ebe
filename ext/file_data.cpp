// Reading file bytes at a handle's position.
#include "ext/ext.h"

// Prepares Reader to read Node's bytes for the driver itself (a directory
// load, the journal file): position 0, no protocol, not counted among the
// volume's open handles.
VOID ExtInitReader(EXT_NODE *Node, EXT_FILE_HANDLE *Reader) {
  ExtSetMem(Reader, 0, sizeof(*Reader));
  Reader->Node = Node;
  Reader->Volume = Node->Volume;
}

// The run of the handle's file that starts at logical block Logical: Start is
// its first physical block (0 for a hole, which reads as zeros) and Length its
// size in blocks, 1 to MaxBlocks. Block-map runs gather physically contiguous
// blocks and end before a block whose mapping fails, so the blocks ahead of it
// are still read. Returns the mapping's failure status for the first block, or
// a media error met on the way.
EFI_STATUS ExtMapRun(EXT_FILE_HANDLE *Handle, UINT64 Logical, UINT64 MaxBlocks, UINT64 *Start,
                     UINT64 *Length) {
  if (ExtInodeUsesExtents(Handle->Node->Inode)) {
    return ExtNextExtent(Handle, &Logical, MaxBlocks, Start, Length);
  }
  return ExtMapBlockRun(Handle, Logical, MaxBlocks, Start, Length);
}

// Short runs of a file that lie a map block or two apart on disk (a file on
// 1 KiB blocks has an indirect block after every 256 KiB of data) are read
// with one disk request and then moved together in memory: a disk request
// costs more than moving half a MiB.
#define EXT_JOIN_RUN_MAX_BYTES 0x80000
#define EXT_JOIN_GAP_MAX_BLOCKS 2
#define EXT_JOIN_MAX_RUNS 64
// Requests sent before mapping (see ExtReadBeforeMapping) start at this many
// bytes in a Read and may grow to the most.
#define EXT_JOIN_READ_FIRST_BYTES 0x100000
#define EXT_JOIN_READ_FIRST_MAX_BYTES 0x400000

struct EXT_JOINED_RUN {
  UINT64 SpanOffset;  // where the request puts the run's bytes in the buffer
  UINT64 Bytes;
};

// Where a file's map blocks lie between its runs (small blocks), mapping the
// runs to be joined would cost a disk request per map block. When the map
// block that logical block NextLogical needs is not cached and lies right
// after the run that ends at block RunEnd, the request is sent first instead:
// up to Most bytes (within the volume) from byte From of the volume into
// Buffer, and the map blocks are taken from what it brought. *Read tells the
// bytes read, 0 when nothing was or the read failed without a media error
// (mapping first meets that failure in its place). Only a media error is
// answered.
static EFI_STATUS ExtReadBeforeMapping(EXT_FILE_HANDLE *Handle, UINT8 *Buffer, UINT64 Most,
                                       UINT64 From, UINT64 NextLogical, UINT64 RunEnd,
                                       UINT64 *Read) {
  EXT_VOLUME *Volume = Handle->Volume;
  UINT64 BlockSize = Volume->BlockSize;
  *Read = 0;
  if (ExtInodeUsesExtents(Handle->Node->Inode) ||
      BlockSize / 4 * BlockSize > EXT_JOIN_RUN_MAX_BYTES ||
      ExtMapBlockMissing(Handle, NextLogical) != RunEnd) {
    return EFI_SUCCESS;
  }
  UINT64 VolumeBytes = ExtVolumeBlockCount(Volume) * BlockSize;
  if (From >= VolumeBytes) {
    return EFI_SUCCESS;
  }
  UINT64 Bytes = Most < VolumeBytes - From ? Most : VolumeBytes - From;
  // Worth it only if the map block comes along.
  if (Bytes < RunEnd * BlockSize + BlockSize - From) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = ExtReadDisk(Volume, Buffer, From, Bytes, EXT_CACHE_CLASS_DIRECT);
  if (EFI_ERROR(Status)) {
    return ExtIsMediaError(Status) ? Status : EFI_SUCCESS;
  }
  *Read = Bytes;
  return EFI_SUCCESS;
}

// Keeps the map blocks on the way to logical block Logical that Read bytes of
// Buffer, read from byte From of the volume on, hold in the cache, so that
// mapping the block finds them there.
static VOID ExtTakeMapBlocks(EXT_FILE_HANDLE *Handle, UINT64 Logical, const UINT8 *Buffer,
                             UINT64 From, UINT64 Read) {
  UINT64 BlockSize = Handle->Volume->BlockSize;
  // One map block per level at most: triple, double and single indirect.
  for (UINT32 Level = 0; Level < 3; Level++) {
    UINT64 At = ExtMapBlockMissing(Handle, Logical) * BlockSize;
    if (At < From || At - From > Read || Read - (At - From) < BlockSize) {
      return;
    }
    ExtCacheKeepCopy(Handle->Volume, At / BlockSize, Buffer + (At - From));
  }
}

// Reads the run at physical block Start (Length blocks, file byte Position
// in its first block) together with the short runs that follow it in the file
// and lie at most EXT_JOIN_GAP_MAX_BLOCKS further on disk, with one disk
// request into Buffer; then moves each later run down over the blocks read
// between. Up to Wanted file bytes are delivered and nothing is written past
// Room bytes of Buffer (Room >= Wanted; what lies beyond Wanted is spare room
// for the blocks between runs): a run that does not fit is cut to whole
// blocks and the rest left to the next request. The request may go before
// the mapping (ExtReadBeforeMapping), reading up to *ReadFirst bytes (0:
// never); *ReadFirst then doubles when most of what it read was delivered,
// halves otherwise, and drops to 0 when no run could be joined, so bytes read
// in vain stay within a few times those delivered. *Delivered tells the file
// bytes placed. EFI_UNSUPPORTED when no run can be joined (nothing read);
// otherwise the disk's status or a media error met while mapping, with
// nothing delivered.
static EFI_STATUS ExtReadJoinedRuns(EXT_FILE_HANDLE *Handle, UINT64 Position, UINT8 *Buffer,
                                    UINT64 Room, UINT64 Wanted, UINT64 Start, UINT64 Length,
                                    UINT64 *ReadFirst, UINT64 *Delivered) {
  UINT64 BlockSize = Handle->Volume->BlockSize;
  UINT64 Offset = Position % BlockSize;
  EXT_JOINED_RUN Runs[EXT_JOIN_MAX_RUNS];
  Runs[0].SpanOffset = 0;
  Runs[0].Bytes = Length * BlockSize - Offset;
  if (Runs[0].Bytes >= Wanted || Wanted > Room) {
    return EFI_UNSUPPORTED;
  }
  UINT32 Count = 1;
  UINT64 SpanEnd = Runs[0].Bytes;
  UINT64 Placed = Runs[0].Bytes;
  UINT64 NextLogical = Position / BlockSize + Length;
  UINT64 PreviousEnd = Start + Length;
  UINT64 From = Start * BlockSize + Offset;
  UINT64 Read = 0;
  if (*ReadFirst != 0) {
    // The wanted bytes and the few map blocks between them; more is wasted.
    UINT64 Most = Wanted + 4 * BlockSize < Room ? Wanted + 4 * BlockSize : Room;
    if (Most > *ReadFirst) {
      Most = *ReadFirst;
    }
    EFI_STATUS Status =
        ExtReadBeforeMapping(Handle, Buffer, Most, From, NextLogical, PreviousEnd, &Read);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  // What the request may cover: what was read already, or the room.
  UINT64 Limit = Read != 0 ? Read : Room;
  while (Count < EXT_JOIN_MAX_RUNS && Placed < Wanted) {
    UINT64 Next = 0;
    UINT64 Blocks = 0;
    // One block past the longest run joined is enough to turn a long run
    // away, so a run that is not joined costs no full scan of its map here.
    UINT64 MaxBlocks = (Wanted - Placed) / BlockSize + 2;
    if (MaxBlocks > EXT_JOIN_RUN_MAX_BYTES / BlockSize + 1) {
      MaxBlocks = EXT_JOIN_RUN_MAX_BYTES / BlockSize + 1;
    }
    if (Read != 0) {
      ExtTakeMapBlocks(Handle, NextLogical, Buffer, From, Read);
    }
    EFI_STATUS Status = ExtMapRun(Handle, NextLogical, MaxBlocks, &Next, &Blocks);
    if (EFI_ERROR(Status) && ExtIsMediaError(Status)) {
      return Status;
    }
    // A hole (Next 0), a failed mapping or a run elsewhere on disk ends the
    // join; the caller meets it again.
    if (EFI_ERROR(Status) || Blocks == 0 || Next < PreviousEnd ||
        Next - PreviousEnd > EXT_JOIN_GAP_MAX_BLOCKS ||
        Blocks * BlockSize > EXT_JOIN_RUN_MAX_BYTES) {
      break;
    }
    UINT64 SpanOffset = SpanEnd + (Next - PreviousEnd) * BlockSize;
    if (SpanOffset >= Limit || Limit - SpanOffset < BlockSize) {
      break;
    }
    UINT64 Bytes = Blocks * BlockSize;
    if (Bytes > Limit - SpanOffset) {
      Bytes = (Limit - SpanOffset) / BlockSize * BlockSize;
    }
    if (Bytes > Wanted - Placed) {
      Bytes = Wanted - Placed;
    }
    Runs[Count].SpanOffset = SpanOffset;
    Runs[Count].Bytes = Bytes;
    Count++;
    SpanEnd = SpanOffset + Bytes;
    Placed += Bytes;
    if (Bytes < Blocks * BlockSize) {
      break;
    }
    NextLogical += Blocks;
    PreviousEnd = Next + Blocks;
  }
  if (Read == 0) {
    if (Count == 1) {
      return EFI_UNSUPPORTED;
    }
    EFI_STATUS Status =
        ExtReadDisk(Handle->Volume, Buffer, From, SpanEnd, EXT_CACHE_CLASS_DIRECT);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  } else if (Count == 1) {
    *ReadFirst = 0;
  } else if (Placed < Read / 2) {
    *ReadFirst /= 2;
  } else {
    *ReadFirst = *ReadFirst < EXT_JOIN_READ_FIRST_MAX_BYTES / 2 ? 2 * *ReadFirst
                                                                : EXT_JOIN_READ_FIRST_MAX_BYTES;
  }
  // Each run moves down over the blocks before it.
  Placed = Runs[0].Bytes;
  for (UINT32 Index = 1; Index < Count; Index++) {
    ExtCopyForward(Buffer + Placed, Buffer + Runs[Index].SpanOffset, (UINTN)Runs[Index].Bytes);
    Placed += Runs[Index].Bytes;
  }
  *Delivered = Placed;
  return EFI_SUCCESS;
}

// Reads Wanted bytes of the handle's file from byte Position on into Buffer,
// run by run: mapped runs straight from the disk (short runs a map block
// apart joined into one request, for which Spare bytes past Wanted may hold
// the blocks between them), holes as zeros. *Done tells the bytes placed, in
// order from Position. Returns EFI_SUCCESS, or the status of the mapping or
// disk read that stopped it.
EFI_STATUS ExtReadRuns(EXT_FILE_HANDLE *Handle, UINT64 Position, UINT8 *Buffer, UINT64 Wanted,
                       UINT64 Spare, UINT64 *Done) {
  UINT64 BlockSize = Handle->Volume->BlockSize;
  UINT64 ReadFirst =
      Wanted + Spare < EXT_JOIN_READ_FIRST_BYTES ? Wanted + Spare : EXT_JOIN_READ_FIRST_BYTES;
  *Done = 0;
  while (*Done < Wanted) {
    UINT64 Remaining = Wanted - *Done;
    UINT64 Offset = Position % BlockSize;
    UINT64 Blocks = (Offset + Remaining + BlockSize - 1) / BlockSize;
    UINT64 Start = 0;
    UINT64 Length = 0;
    EFI_STATUS Status = ExtMapRun(Handle, Position / BlockSize, Blocks, &Start, &Length);
    if (!EFI_ERROR(Status) && Length == 0) {
      Status = EFI_VOLUME_CORRUPTED;
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
    UINT64 Chunk = Length * BlockSize - Offset;
    if (Chunk > Remaining) {
      Chunk = Remaining;
    }
    UINT64 Joined = 0;
    if (Start == 0) {
      ExtSetMem(Buffer + *Done, 0, (UINTN)Chunk);
    } else if (Chunk < Remaining &&
               (Status = ExtReadJoinedRuns(Handle, Position, Buffer + *Done, Remaining + Spare,
                                           Remaining, Start, Length, &ReadFirst, &Joined)) !=
                   EFI_UNSUPPORTED) {
      if (EFI_ERROR(Status)) {
        return Status;
      }
      Chunk = Joined;
    } else {
      Status = ExtReadDisk(Handle->Volume, Buffer + *Done, Start * BlockSize + Offset, Chunk,
                           EXT_CACHE_CLASS_DIRECT);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
    *Done += Chunk;
    Position += Chunk;
  }
  return EFI_SUCCESS;
}

// Reads *Size bytes at the handle's position: what the read-ahead windows
// serve, then the rest straight from the disk (ExtReadRuns). Advances the
// position by what was delivered and sets *Size to it. On failure returns
// the mapping's or the disk's status with *Size holding the bytes delivered
// before it. Inline files are read by ExtReadInlineData.
EFI_STATUS ExtReadData(EXT_FILE_HANDLE *Handle, VOID *Buffer, UINT64 *Size) {
  if (ExtInodeHasInlineData(Handle->Node->Inode)) {
    return ExtReadInlineData(Handle, Buffer, Size);
  }
  UINT8 *Destination = (UINT8 *)Buffer;
  UINT64 Served = 0;
  EFI_STATUS Status = ExtReadAhead(Handle, Destination, *Size, &Served);
  UINT64 Read = 0;
  if (!EFI_ERROR(Status) && Served < *Size) {
    Status = ExtReadRuns(Handle, Handle->Position, Destination + Served, *Size - Served, 0, &Read);
    Handle->Position += Read;
  }
  Handle->ReadEnd = Handle->Position;
  *Size = Served + Read;
  return Status;
}

// Reads at the handle's position, clamped to the file size. At the end of the
// file: 0 bytes and EFI_SUCCESS; beyond it: 0 bytes and EFI_DEVICE_ERROR.
// Otherwise as ExtReadData.
EFI_STATUS ExtReadFileData(EXT_FILE_HANDLE *Handle, VOID *Buffer, UINT64 *Size) {
  UINT64 FileSize = ExtInodeSize(Handle->Node->Inode);
  UINT64 Position = Handle->Position;
  if (Position < FileSize) {
    if (*Size > FileSize - Position) {
      *Size = FileSize - Position;
    }
    return ExtReadData(Handle, Buffer, Size);
  }
  *Size = 0;
  return Position == FileSize ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}
