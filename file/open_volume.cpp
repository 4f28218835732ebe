// OpenVolume: a handle on the root directory, rebuilding the volume's state
// after a media change.
#include "file/file.h"

static CHAR16 *ExtAppendText(CHAR16 *To, const CHAR16 *Text) {
  while (*Text != 0) {
    *To++ = *Text++;
  }
  *To = 0;
  return To;
}

// Writes the decimal digits of Value (no leading zeros) and a zero unit into
// Buffer; returns Buffer.
CHAR16 *ExtValueToDecimal(UINT64 Value, CHAR16 *Buffer) {
  UINT8 Digits[20];
  UINT32 Count = 0;
  do {
    Digits[Count++] = (UINT8)('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  for (UINT32 Index = 0; Index < Count; Index++) {
    Buffer[Index] = (CHAR16)Digits[Count - 1 - Index];
  }
  Buffer[Count] = 0;
  return Buffer;
}

// Writes "EXT(x) File System [<size><unit>]" into the 40-unit Text.
static VOID ExtWriteControllerName(UINT64 VolumeSize, CHAR16 *Text) {
  CHAR16 *End = ExtAppendText(Text, u"EXT(x) ");
  End = ExtAppendText(End, u"File System [");
  const CHAR16 *Unit = u"GB]";
  UINT64 Number = VolumeSize >> 30;
  if (VolumeSize < 0x100000) {
    Unit = u"KB]";
    Number = VolumeSize >> 10;
  } else if (VolumeSize < 0x40000000) {
    Unit = u"MB]";
    Number = VolumeSize >> 20;
  }
  ExtValueToDecimal(Number, End);
  while (*End != 0) {
    End++;
  }
  ExtAppendText(End, Unit);
}

// The OpenVolume member. Reuses the root when the medium is unchanged (one
// sector read as a check on removable media), otherwise probes the medium
// again, replays a new medium's journal in memory and builds a new root.
// Returns the probe's, the journal's, the root's (EFI_VOLUME_CORRUPTED when
// the root inode is no directory), the name text's or the handle's failure
// status; Root is written only on success.
EFI_STATUS EFIAPI ExtOpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  EXT_VOLUME *Volume = (EXT_VOLUME *)This;
  if (Root == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  ExtInvalidateOnMediaFault(Volume);
  if (Volume->RootNode != NULL &&
      (Volume->VolumeStatus == EFI_MEDIA_CHANGED || Volume->VolumeStatus == EFI_NO_MEDIA)) {
    ExtInvalidateVolume(Volume, Volume->VolumeStatus);
  }
  if (Volume->RootNode != NULL && Volume->BlockIo->Media->RemovableMedia) {
    EFI_STATUS Check = ExtProbeVolume(Volume, TRUE);
    if (EFI_ERROR(Check)) {
      ExtInvalidateVolume(Volume, Check);
    }
  }

  EFI_STATUS Status = EFI_SUCCESS;
  if (Volume->RootNode == NULL) {
    Volume->VolumeStatus = EFI_UNSUPPORTED;
    Volume->ReadOnly = TRUE;
    Volume->MediaId = Volume->BlockIo->Media->MediaId;
    Status = ExtProbeVolume(Volume, FALSE);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // A new medium may have another block size: no buffer may be smaller
    // than a block.
    if (Volume->BlockSize != Volume->CacheBlockSize) {
      Status = ExtSizeVolumeBuffers(Volume);
      if (EFI_ERROR(Status)) {
        Volume->VolumeStatus = Status;
        return Status;
      }
    }
    // The probe read the home superblock: the journal may hold a newer one.
    Status = ExtJournalMount(Volume);
    if (EFI_ERROR(Status)) {
      Volume->VolumeStatus = Status;
      return Status;
    }
    UINT64 Blocks = ExtVolumeBlockCount(Volume);
    Volume->VolumeSize = Blocks > 0xFFFFFFFFFFFFFFFFULL / Volume->BlockSize
                             ? 0xFFFFFFFFFFFFFFFFULL
                             : Blocks * Volume->BlockSize;
    EXT_NODE *NewRoot = NULL;
    Status = ExtCreateRootNode(Volume, &NewRoot);
    if (EFI_ERROR(Status)) {
      ExtInvalidateOnMediaFault(Volume);
      return Status;
    }
    Volume->RootNode = NewRoot;
    ExtListAppend(&Volume->Nodes, &NewRoot->VolumeLink);
    Volume->CachedEntryCount = 0;
  }

  if (Volume->ControllerName == NULL) {
    CHAR16 *Text = NULL;
    Status = gExtBootServices->AllocatePool(EfiBootServicesData, EXT_CONTROLLER_NAME_BYTES,
                                            (VOID **)&Text);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    ExtWriteControllerName(Volume->VolumeSize, Text);
    Volume->ControllerName = Text;
  }

  EXT_FILE_HANDLE *Handle = NULL;
  Status = ExtCreateHandle(Volume->RootNode, &Handle);
  Volume->VolumeStatus = Status;
  if (!EFI_ERROR(Status)) {
    *Root = &Handle->Protocol;
  }
  return Status;
}
