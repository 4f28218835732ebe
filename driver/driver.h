// Layer 8, the driver: the image's entry point and Unload, Driver Binding
// with the mount of a volume, and Component Name 2. Calls file/ and the
// layers below.
#ifndef QUVEXT_DRIVER_H
#define QUVEXT_DRIVER_H

#include "file/file.h"

extern EFI_DRIVER_BINDING_PROTOCOL gExtDriverBinding;
extern EFI_COMPONENT_NAME2_PROTOCOL gExtComponentName2;

// Entry point and Unload (driver/entry.cpp)
extern "C" EFI_STATUS EFIAPI ExtDriverEntryPoint(EFI_HANDLE ImageHandle,
                                                 EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI ExtDriverUnload(EFI_HANDLE ImageHandle);

// Driver Binding and the mount (driver/binding.cpp, driver/mount.cpp)
EFI_STATUS EFIAPI ExtSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                               EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI ExtStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                           EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI ExtStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                          UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);
EFI_STATUS ExtMountVolume(EFI_DISK_IO_PROTOCOL *DiskIo, EFI_BLOCK_IO_PROTOCOL *BlockIo,
                          EFI_HANDLE ControllerHandle);

// Component Name 2 (driver/component_name.cpp)
EFI_STATUS EFIAPI ExtGetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *This, CHAR8 *Language,
                                   CHAR16 **DriverName);
EFI_STATUS EFIAPI ExtGetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *This,
                                       EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                       CHAR8 *Language, CHAR16 **ControllerName);
BOOLEAN ExtLanguageMatch(const CHAR8 *Language);

#endif
