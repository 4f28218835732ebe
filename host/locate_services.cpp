// LocateHandleBuffer and LocateProtocol.
#include "firmware_state.h"

namespace host::detail {

// The buffer comes from the pool; the caller frees it with FreePool.
EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol,
                                     VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer) {
  (void)SearchKey;
  CheckTpl(TPL_NOTIFY, "LocateHandleBuffer");
  EFI_STATUS status;
  if (InjectedFailure(Service::LocateHandleBuffer, &status)) {
    return status;
  }
  // Both outputs are reset before the search, so every later failure leaves *NoHandles at 0 and
  // *Buffer null.
  if (NoHandles == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *NoHandles = 0;
  *Buffer = nullptr;
  std::vector<EFI_HANDLE> found;
  // AllHandles ignores Protocol. ByProtocol requires Protocol, and SearchKey is never read.
  if (SearchType == AllHandles) {
    found = Handles();
  } else if (SearchType == ByProtocol && Protocol != nullptr) {
    found = HandlesWithProtocol(*Protocol);
  } else {
    // No notifications are ever registered here.
    return EFI_INVALID_PARAMETER;
  }
  // An empty result returns EFI_NOT_FOUND and allocates nothing, so there is nothing for the
  // caller to free.
  if (found.empty()) {
    return EFI_NOT_FOUND;
  }
  // The size is count times pointer size: three handles take 24 bytes on a 64-bit build. The
  // buffer comes from the same pool that FreePool checks.
  auto *out = static_cast<EFI_HANDLE *>(
      PoolAllocate(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE)));
  if (out == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  for (size_t i = 0; i < found.size(); i++) {
    out[i] = found[i];
  }
  *NoHandles = found.size();
  *Buffer = out;
  return EFI_SUCCESS;
}

// The earliest installed instance of the protocol.
EFI_STATUS EFIAPI LocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  (void)Registration;
  CheckTpl(TPL_NOTIFY, "LocateProtocol");
  EFI_STATUS status;
  if (InjectedFailure(Service::LocateProtocol, &status)) {
    return status;
  }
  if (Protocol == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const ProtocolEntry *first = nullptr;
  // Every handle is scanned and the entry with the lowest sequence is kept, so the result does not
  // depend on the order handles are stored. Registration is ignored.
  for (auto &handle : S().handles) {
    const ProtocolEntry *p = FindProtocol(handle.second, *Protocol);
    if (p != nullptr && (first == nullptr || p->sequence < first->sequence)) {
      first = p;
    }
  }
  *Interface = first == nullptr ? nullptr : first->interface;
  return first == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
}

}  // namespace host::detail
