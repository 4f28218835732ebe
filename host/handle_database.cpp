// The handle database: handles, the protocols installed on them, and the
// queries tests make of it. Boot services that change it live in the files
// next to this one.
#include "firmware_state.h"

namespace host {
namespace detail {

// Handles are addresses that map to nothing (under AddressSanitizer they fall
// in the shadow gap), so a stray dereference faults. They are never reused,
// not even across resets, so a stale handle never aliases a new one.
EFI_HANDLE NewHandle() {
  static uintptr_t next = 0x10000000000ULL;
  next += 0x10;
  S().handles[next];
  return reinterpret_cast<EFI_HANDLE>(next);
}

HandleEntry *FindHandle(EFI_HANDLE handle) {
  auto it = S().handles.find(reinterpret_cast<uintptr_t>(handle));
  return it == S().handles.end() ? nullptr : &it->second;
}

ProtocolEntry *FindProtocol(HandleEntry &entry, const EFI_GUID &guid) {
  for (ProtocolEntry &p : entry.protocols) {
    if (GuidEqual(p.guid, guid)) {
      return &p;
    }
  }
  return nullptr;
}

EFI_STATUS InstallProtocol(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface) {
  if (handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (*handle != nullptr) {
    HandleEntry *entry = FindHandle(*handle);
    if (entry == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (FindProtocol(*entry, guid) != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  } else {
    *handle = NewHandle();
  }
  FindHandle(*handle)->protocols.push_back(
      ProtocolEntry{guid, interface, ++S().installSequence, {}});
  return EFI_SUCCESS;
}

static bool BlocksUninstall(const OpenRecord &r) {
  return (r.attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE |
                          EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER)) != 0;
}

// Whether guid with interface can come off entry: EFI_NOT_FOUND when it is not
// there, EFI_ACCESS_DENIED while a driver holds it open.
static EFI_STATUS CheckUninstall(HandleEntry &entry, const EFI_GUID &guid, void *interface) {
  ProtocolEntry *p = FindProtocol(entry, guid);
  if (p == nullptr || p->interface != interface) {
    return EFI_NOT_FOUND;
  }
  for (const OpenRecord &r : p->opens) {
    if (BlocksUninstall(r)) {
      return EFI_ACCESS_DENIED;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS UninstallProtocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
  HandleEntry *entry = FindHandle(handle);
  if (entry == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = CheckUninstall(*entry, guid, interface);
  if (EFI_ERROR(status)) {
    return status;
  }
  // Remaining open records are informational ones; they go with the protocol.
  for (auto it = entry->protocols.begin(); it != entry->protocols.end(); ++it) {
    if (GuidEqual(it->guid, guid)) {
      entry->protocols.erase(it);
      break;
    }
  }
  if (entry->protocols.empty()) {
    S().handles.erase(reinterpret_cast<uintptr_t>(handle));
  }
  return EFI_SUCCESS;
}

// Whether every (guid, interface) pair can come off handle together; a GUID
// named twice cannot.
EFI_STATUS CheckUninstallAll(EFI_HANDLE handle,
                             const std::vector<std::pair<EFI_GUID *, void *>> &pairs) {
  HandleEntry *entry = FindHandle(handle);
  if (entry == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (size_t i = 0; i < pairs.size(); i++) {
    for (size_t j = 0; j < i; j++) {
      if (GuidEqual(*pairs[i].first, *pairs[j].first)) {
        return EFI_NOT_FOUND;
      }
    }
    EFI_STATUS status = CheckUninstall(*entry, *pairs[i].first, pairs[i].second);
    if (EFI_ERROR(status)) {
      return status;
    }
  }
  return EFI_SUCCESS;
}

bool InjectedFailure(Service s, EFI_STATUS *status) {
  State &st = S();
  UINT64 call = ++st.calls[static_cast<size_t>(s)];
  for (auto it = st.callFailures.begin(); it != st.callFailures.end(); ++it) {
    if (it->service == s && it->call == call) {
      *status = it->status;
      st.callFailures.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace detail

using detail::FindHandle;
using detail::FindProtocol;
using detail::S;

bool GuidEqual(const EFI_GUID &a, const EFI_GUID &b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
    return false;
  }
  for (int i = 0; i < 8; i++) {
    if (a.Data4[i] != b.Data4[i]) {
      return false;
    }
  }
  return true;
}

bool IsValidHandle(EFI_HANDLE handle) { return FindHandle(handle) != nullptr; }

size_t HandleCount() { return S().handles.size(); }

std::vector<EFI_HANDLE> Handles() {
  std::vector<EFI_HANDLE> out;
  for (const auto &entry : S().handles) {
    out.push_back(reinterpret_cast<EFI_HANDLE>(entry.first));
  }
  return out;
}

std::vector<EFI_HANDLE> HandlesWithProtocol(const EFI_GUID &guid) {
  std::vector<EFI_HANDLE> out;
  for (auto &entry : S().handles) {
    if (FindProtocol(entry.second, guid) != nullptr) {
      out.push_back(reinterpret_cast<EFI_HANDLE>(entry.first));
    }
  }
  return out;
}

bool HasProtocol(EFI_HANDLE handle, const EFI_GUID &guid) {
  detail::HandleEntry *entry = FindHandle(handle);
  return entry != nullptr && FindProtocol(*entry, guid) != nullptr;
}

void *Interface(EFI_HANDLE handle, const EFI_GUID &guid) {
  detail::HandleEntry *entry = FindHandle(handle);
  detail::ProtocolEntry *p = entry == nullptr ? nullptr : FindProtocol(*entry, guid);
  return p == nullptr ? nullptr : p->interface;
}

size_t ProtocolCount(EFI_HANDLE handle) {
  detail::HandleEntry *entry = FindHandle(handle);
  return entry == nullptr ? 0 : entry->protocols.size();
}

size_t OpenRecordCount(EFI_HANDLE handle, const EFI_GUID &guid, UINT32 attributeMask,
                       EFI_HANDLE agent) {
  detail::HandleEntry *entry = FindHandle(handle);
  detail::ProtocolEntry *p = entry == nullptr ? nullptr : FindProtocol(*entry, guid);
  if (p == nullptr) {
    return 0;
  }
  size_t count = 0;
  for (const detail::OpenRecord &r : p->opens) {
    if ((r.attributes & attributeMask) != 0 && (agent == nullptr || r.agent == agent)) {
      count++;
    }
  }
  return count;
}

void FailCall(Service s, UINT64 nth, EFI_STATUS status) {
  if (nth != 0) {
    S().callFailures.push_back({s, S().calls[static_cast<size_t>(s)] + nth, status});
  }
}

void ClearCallFailures() { S().callFailures.clear(); }

}  // namespace host
