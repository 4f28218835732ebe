// State shared by the parts of the simulated firmware; not for tests.
#ifndef QUVEXT_HOST_FIRMWARE_STATE_H
#define QUVEXT_HOST_FIRMWARE_STATE_H

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "firmware.h"

namespace host::detail {

struct OpenRecord {
  EFI_HANDLE agent;
  EFI_HANDLE controller;
  UINT32 attributes;
  UINT32 openCount;
};

struct ProtocolEntry {
  EFI_GUID guid;
  void *interface;
  UINT64 sequence;  // global install order
  std::vector<OpenRecord> opens;
};

struct HandleEntry {
  std::vector<ProtocolEntry> protocols;
};

struct CallFailure {
  Service service;
  UINT64 call;  // call number, counted since reset
  EFI_STATUS status;
};

struct State {
  EFI_SYSTEM_TABLE systemTable{};
  EFI_BOOT_SERVICES bootServices{};

  // Keyed by handle value; values only grow, so map order is creation order.
  std::map<uintptr_t, HandleEntry> handles;
  UINT64 installSequence = 0;

  std::array<UINT64, kServiceCount> calls{};
  std::vector<CallFailure> callFailures;

  EFI_TPL tpl = TPL_APPLICATION;
  EFI_TPL highestTpl = TPL_APPLICATION;
  std::vector<std::string> tplViolations;

  EFI_UNICODE_COLLATION_PROTOCOL collation{};
  std::vector<std::unique_ptr<EFI_LOADED_IMAGE_PROTOCOL>> loadedImages;
  std::vector<std::unique_ptr<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>> foreignFileSystems;
  std::vector<std::unique_ptr<Disk>> disks;
};

// The current state; created on first use.
State &S();

// Handle database, without failure injection or TPL checks.
EFI_HANDLE NewHandle();
HandleEntry *FindHandle(EFI_HANDLE handle);
ProtocolEntry *FindProtocol(HandleEntry &entry, const EFI_GUID &guid);
EFI_STATUS InstallProtocol(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface);
EFI_STATUS UninstallProtocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
EFI_STATUS CheckUninstallAll(EFI_HANDLE handle,
                             const std::vector<std::pair<EFI_GUID *, void *>> &pairs);

// DisconnectController without failure injection or TPL check.
EFI_STATUS Disconnect(EFI_HANDLE controller, EFI_HANDLE driverImage, EFI_HANDLE child);

// Counts one call of s; true (with *status set) if it is to fail.
bool InjectedFailure(Service s, EFI_STATUS *status);

// Records a violation when the current level exceeds limit for service.
void CheckTpl(EFI_TPL limit, const char *service);
void TplViolation(std::string what);

// Pool internals.
void *PoolAllocate(EFI_MEMORY_TYPE type, UINT64 size);  // no counting, no injection
void PoolReset();

void InitUnicodeCollation(EFI_UNICODE_COLLATION_PROTOCOL *protocol);

// Boot services.
EFI_TPL EFIAPI RaiseTpl(EFI_TPL NewTpl);
VOID EFIAPI RestoreTpl(EFI_TPL OldTpl);
EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
EFI_STATUS EFIAPI FreePool(VOID *Buffer);
EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                           EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                             VOID *Interface);
EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface);
EFI_STATUS EFIAPI ConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                    EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                                    BOOLEAN Recursive);
EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                       EFI_HANDLE ChildHandle);
EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface,
                               EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
                               UINT32 Attributes);
EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                EFI_HANDLE ControllerHandle);
EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol,
                                     VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
EFI_STATUS EFIAPI LocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...);
EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...);

}  // namespace host::detail

#endif
