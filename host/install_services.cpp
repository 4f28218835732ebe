// Boot services that install and uninstall protocol interfaces, singly and
// several at once. The several-at-once forms are all or nothing: they check
// every pair before changing anything.
#include "firmware_state.h"

namespace host::detail {

namespace {

using GuidInterfaceList = std::vector<std::pair<EFI_GUID *, void *>>;

// Validates without changing anything. A null handle pointer is rejected. A non-null *handle must
// name a known handle, and no GUID in the list may already be on it. A null *handle means a new
// handle, so only duplicates within the list matter. Example: (A,x),(B,y),(A,z) fails at i=2 when
// it is compared with j=0.
EFI_STATUS CheckInstallAll(EFI_HANDLE *handle, const GuidInterfaceList &pairs) {
  if (handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HandleEntry *entry = nullptr;
  if (*handle != nullptr) {
    entry = FindHandle(*handle);
    if (entry == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  }
  for (size_t i = 0; i < pairs.size(); i++) {
    for (size_t j = 0; j < i; j++) {
      if (GuidEqual(*pairs[i].first, *pairs[j].first)) {
        return EFI_INVALID_PARAMETER;
      }
    }
    if (entry != nullptr && FindProtocol(*entry, *pairs[i].first) != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                           EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  CheckTpl(TPL_NOTIFY, "InstallProtocolInterface");
  EFI_STATUS status;
  // Injected failures are checked before the arguments, so an injected status is returned even
  // when the arguments are invalid.
  if (InjectedFailure(Service::InstallProtocol, &status)) {
    return status;
  }
  // Only EFI_NATIVE_INTERFACE is accepted. Every other interface type is rejected.
  if (Protocol == nullptr || InterfaceType != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  return InstallProtocol(Handle, *Protocol, Interface);
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                             VOID *Interface) {
  CheckTpl(TPL_NOTIFY, "UninstallProtocolInterface");
  EFI_STATUS status;
  if (InjectedFailure(Service::UninstallProtocol, &status)) {
    return status;
  }
  if (Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return UninstallProtocol(Handle, *Protocol, Interface);
}

// The variable arguments are (EFI_GUID *, VOID *) pairs closed by a NULL GUID
// pointer.
static GuidInterfaceList ReadPairs(__builtin_ms_va_list &args) {
  GuidInterfaceList pairs;
  for (;;) {
    EFI_GUID *guid = __builtin_va_arg(args, EFI_GUID *);
    if (guid == nullptr) {
      return pairs;
    }
    // The interface pointer is read even when it is null. Only a null GUID pointer ends the list.
    void *interface = __builtin_va_arg(args, void *);
    pairs.emplace_back(guid, interface);
  }
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...) {
  CheckTpl(TPL_NOTIFY, "InstallMultipleProtocolInterfaces");
  __builtin_ms_va_list args;
  // The pairs are read before any early return, so va_end always follows va_start and the list is
  // consumed once.
  __builtin_ms_va_start(args, Handle);
  GuidInterfaceList pairs = ReadPairs(args);
  __builtin_ms_va_end(args);

  EFI_STATUS status;
  if (InjectedFailure(Service::InstallMultiple, &status)) {
    return status;
  }
  status = CheckInstallAll(Handle, pairs);
  if (EFI_ERROR(status)) {
    return status;
  }
  // CheckInstallAll has already ruled out a bad handle and any duplicate GUIDs, so this loop does
  // not check each InstallProtocol result.
  for (const auto &pair : pairs) {
    InstallProtocol(Handle, *pair.first, pair.second);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  CheckTpl(TPL_NOTIFY, "UninstallMultipleProtocolInterfaces");
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  GuidInterfaceList pairs = ReadPairs(args);
  __builtin_ms_va_end(args);

  EFI_STATUS status;
  if (InjectedFailure(Service::UninstallMultiple, &status)) {
    return status;
  }
  // Any failure from CheckUninstallAll is reported as EFI_INVALID_PARAMETER, whatever status it
  // actually returned.
  if (EFI_ERROR(CheckUninstallAll(Handle, pairs))) {
    return EFI_INVALID_PARAMETER;
  }
  // Interfaces are removed in argument order once the whole list has passed the check.
  for (const auto &pair : pairs) {
    UninstallProtocol(Handle, *pair.first, pair.second);
  }
  return EFI_SUCCESS;
}

}  // namespace host::detail
