// Layer 7, the file protocol: OpenVolume and the members of file handles
// (Open, Read, GetInfo, Close and the rest), their information records, and
// invalidation of a volume's state when its medium goes. Calls dir/ and the
// layers below.
#ifndef QUVEXT_FILE_H
#define QUVEXT_FILE_H

#include "dir/dir.h"

// Opening the volume (file/open_volume.cpp)
EFI_STATUS EFIAPI ExtOpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
CHAR16 *ExtValueToDecimal(UINT64 Value, CHAR16 *Buffer);

// Handles and their members (file/handle.cpp, file/open.cpp, file/read.cpp,
// file/get_info.cpp, file/simple_ops.cpp, file/close.cpp)
EFI_STATUS ExtCreateHandle(EXT_NODE *Node, EXT_FILE_HANDLE **HandleOut);
EFI_STATUS EFIAPI ExtOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                          CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
EFI_STATUS EFIAPI ExtRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI ExtGetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType,
                             UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI ExtGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position);
EFI_STATUS EFIAPI ExtSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position);
EFI_STATUS EFIAPI ExtDelete(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI ExtWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI ExtSetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType,
                             UINTN BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI ExtFlush(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI ExtClose(EFI_FILE_PROTOCOL *This);
VOID ExtReleaseHandleMemory(EXT_FILE_HANDLE *Handle);

// Information records (file/info.cpp, file/get_info.cpp)
EFI_STATUS ExtFillNodeInfo(EXT_NODE *Node, UINTN *BufferSize, EFI_FILE_INFO *Buffer);
EFI_STATUS ExtFillEntryInfo(EXT_DIR_ENTRY *Entry, EXT_VOLUME *Volume, UINTN *BufferSize,
                            EFI_FILE_INFO *Buffer);
VOID ExtUnixTimeToEfiTime(EFI_TIME *Time, UINT64 Seconds);
EFI_STATUS ExtGetVolumeLabel(EXT_VOLUME *Volume, UINTN *Size, CHAR16 *Out);

// Invalidation and the final release (file/invalidate.cpp)
EFI_STATUS ExtInvalidateVolume(EXT_VOLUME *Volume, EFI_STATUS Reason);
VOID ExtInvalidateOnMediaFault(EXT_VOLUME *Volume);
VOID ExtFreeVolume(EXT_VOLUME *Volume);

#endif
