// GetInfo: the handle's file information, the file-system information and the
// volume label.
#include "file/file.h"

// Builds the label from s_volume_name (up to its first zero byte, each byte
// widened by sign extension) in the volume's Label and copies it to Out.
// *Size becomes the label's size in bytes with its zero unit; a shorter
// capacity answers EFI_BUFFER_TOO_SMALL with nothing written.
EFI_STATUS ExtGetVolumeLabel(EXT_VOLUME *Volume, UINTN *Size, CHAR16 *Out) {
  if (Volume->RootNode != NULL && Volume->RootNode->Entries.First == NULL) {
    ExtLoadDirectory(Volume->RootNode);
  }
  const UINT8 *Name = Volume->Superblock + EXT_S_VOLUME_NAME;
  UINTN Units = 0;
  while (Units < EXT_S_VOLUME_NAME_SIZE && Name[Units] != 0) {
    Volume->Label[Units] = (CHAR16)(INT16)(INT8)Name[Units];
    Units++;
  }
  Volume->Label[Units] = 0;

  UINTN Required = 2 * Units + 2;
  BOOLEAN Fits = *Size >= Required;
  *Size = Required;
  if (!Fits) {
    return EFI_BUFFER_TOO_SMALL;
  }
  gExtBootServices->CopyMem(Out, Volume->Label, Required);
  return EFI_SUCCESS;
}

// Writes the EFI_FILE_SYSTEM_INFO record with the label behind it.
// EFI_BUFFER_TOO_SMALL, with *BufferSize set to the size needed, when short.
static EFI_STATUS ExtFillFileSystemInfo(EXT_VOLUME *Volume, UINTN *BufferSize, UINT8 *Buffer) {
  UINTN LabelSize = 0;
  ExtGetVolumeLabel(Volume, &LabelSize, NULL);
  UINTN Required = SIZE_OF_EFI_FILE_SYSTEM_INFO + LabelSize;
  if (*BufferSize < Required) {
    *BufferSize = Required;
    return EFI_BUFFER_TOO_SMALL;
  }
  EFI_FILE_SYSTEM_INFO *Info = (EFI_FILE_SYSTEM_INFO *)Buffer;
  Info->Size = Required;
  Info->ReadOnly = Volume->ReadOnly;
  Info->VolumeSize = Volume->VolumeSize;
  Info->FreeSpace = 0;
  Info->BlockSize = Volume->BlockSize;
  UINTN Room = *BufferSize - SIZE_OF_EFI_FILE_SYSTEM_INFO;
  ExtGetVolumeLabel(Volume, &Room, (CHAR16 *)(Buffer + SIZE_OF_EFI_FILE_SYSTEM_INFO));
  *BufferSize = Required;
  return EFI_SUCCESS;
}

// The GetInfo member for EFI_FILE_INFO, EFI_FILE_SYSTEM_INFO and the volume
// label. EFI_INVALID_PARAMETER for missing arguments, the entry check's
// status, EFI_UNSUPPORTED for any other type, EFI_BUFFER_TOO_SMALL with the
// size needed in *BufferSize.
EFI_STATUS EFIAPI ExtGetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType,
                             UINTN *BufferSize, VOID *Buffer) {
  EXT_FILE_HANDLE *Handle = (EXT_FILE_HANDLE *)This;
  if (InformationType == NULL || BufferSize == NULL || (Buffer == NULL && *BufferSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = ExtCheckHandle(Handle);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  EXT_VOLUME *Volume = Handle->Node->Volume;
  EFI_TPL OldTpl = gExtBootServices->RaiseTPL(ExtGetLockTpl());
  if (ExtCompareMem(InformationType, &gEfiFileInfoGuid) == 0) {
    Status = ExtFillNodeInfo(Handle->Node, BufferSize, (EFI_FILE_INFO *)Buffer);
  } else if (ExtCompareMem(InformationType, &gEfiFileSystemInfoGuid) == 0) {
    Status = ExtFillFileSystemInfo(Volume, BufferSize, (UINT8 *)Buffer);
  } else if (ExtCompareMem(InformationType, &gEfiFileSystemVolumeLabelInfoIdGuid) == 0) {
    Status = ExtGetVolumeLabel(Volume, BufferSize, (CHAR16 *)Buffer);
  } else {
    Status = EFI_UNSUPPORTED;
  }
  ExtInvalidateOnMediaFault(Volume);
  gExtBootServices->RestoreTPL(OldTpl);
  return Status;
}
