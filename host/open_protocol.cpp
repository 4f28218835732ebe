// OpenProtocol, CloseProtocol and HandleProtocol: who uses which protocol,
// and the exclusivity between drivers that this bookkeeping enforces.
#include "firmware_state.h"

namespace host::detail {

namespace {

// Only these exact values pass. BY_DRIVER|EXCLUSIVE is the one accepted combination, so something
// like GET_PROTOCOL|TEST_PROTOCOL is rejected.
bool ValidAttributes(UINT32 attributes) {
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      return true;
    default:
      return false;
  }
}

// Checks the handles each kind of open needs.
EFI_STATUS CheckOpenHandles(EFI_HANDLE handle, EFI_HANDLE agent, EFI_HANDLE controller,
                            UINT32 attributes) {
  // BY_HANDLE_PROTOCOL, GET_PROTOCOL and TEST_PROTOCOL fall to the default, so their agent and
  // controller handles are not checked at all.
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      if (FindHandle(agent) == nullptr || FindHandle(controller) == nullptr ||
          handle == controller) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (FindHandle(agent) == nullptr || FindHandle(controller) == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (FindHandle(agent) == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    default:
      break;
  }
  return EFI_SUCCESS;
}

// Decides an open request against the existing records of p. May bump the
// count of an identical record, in which case *counted is set.
EFI_STATUS Arbitrate(ProtocolEntry &p, EFI_HANDLE agent, EFI_HANDLE controller,
                     UINT32 attributes, bool *counted) {
  // byDriver and exclusive record whether any existing open holds the protocol by driver or
  // exclusively. The switch after the loop uses them.
  bool byDriver = false;
  bool exclusive = false;
  for (OpenRecord &r : p.opens) {
    bool exact = r.agent == agent && r.controller == controller && r.attributes == attributes;
    if ((r.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
      byDriver = true;
      // An identical BY_DRIVER open by the same agent and controller gives EFI_ALREADY_STARTED
      // without adding to the count.
      if (exact) {
        return EFI_ALREADY_STARTED;
      }
    }
    // Only records with neither the BY_DRIVER nor the EXCLUSIVE bit are counted up. Returning at
    // once skips the rest of the records, but an exact match has the same attributes, which the
    // switch below would never deny.
    if ((r.attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0) {
      exclusive = true;
    } else if (exact) {
      r.openCount++;
      *counted = true;
      return EFI_SUCCESS;
    }
  }
  // Only driver and exclusive requests are refused because of existing holders. GET, TEST,
  // BY_HANDLE and child opens succeed even against an exclusive holder. Example: if agent A holds
  // BY_DRIVER, agent B's BY_DRIVER request gets EFI_ACCESS_DENIED, while B's GET_PROTOCOL request
  // succeeds.
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      // A driver holding the protocol is not asked to let go.
      if (exclusive || byDriver) {
        return EFI_ACCESS_DENIED;
      }
      break;
    default:
      break;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface,
                               EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
                               UINT32 Attributes) {
  CheckTpl(TPL_NOTIFY, "OpenProtocol");
  EFI_STATUS status;
  if (InjectedFailure(Service::OpenProtocol, &status)) {
    return status;
  }
  if (Protocol == nullptr || !ValidAttributes(Attributes)) {
    return EFI_INVALID_PARAMETER;
  }
  // A TEST_PROTOCOL caller may pass a null Interface, which is never written.
  bool test = Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
  if (!test && Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HandleEntry *entry = FindHandle(Handle);
  if (entry == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  status = CheckOpenHandles(Handle, AgentHandle, ControllerHandle, Attributes);
  if (EFI_ERROR(status)) {
    return status;
  }
  ProtocolEntry *p = FindProtocol(*entry, *Protocol);
  // A protocol that is not installed gives EFI_UNSUPPORTED and nulls *Interface, unless the
  // request is a test.
  if (p == nullptr) {
    if (!test) {
      *Interface = nullptr;
    }
    return EFI_UNSUPPORTED;
  }
  bool counted = false;
  status = Arbitrate(*p, AgentHandle, ControllerHandle, Attributes, &counted);
  // The interface is handed out on success and when the caller already
  // holds it; other failures leave *Interface alone.
  if (!test && (!EFI_ERROR(status) || status == EFI_ALREADY_STARTED)) {
    *Interface = p->interface;
  }
  // A new record is added only when arbitration succeeded, no existing record was counted, the
  // request is not a test, and there is an agent. Opens with a null agent leave no trace.
  if (EFI_ERROR(status) || counted || test || AgentHandle == nullptr) {
    return status;
  }
  // The count starts at 1. Later identical non-driver, non-exclusive opens increase it through
  // Arbitrate.
  p->opens.push_back(OpenRecord{AgentHandle, ControllerHandle, Attributes, 1});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                EFI_HANDLE ControllerHandle) {
  CheckTpl(TPL_NOTIFY, "CloseProtocol");
  EFI_STATUS status;
  if (InjectedFailure(Service::CloseProtocol, &status)) {
    return status;
  }
  HandleEntry *entry = FindHandle(Handle);
  // The agent must be a known handle. ControllerHandle may be null, but if it is given it must
  // also be known.
  if (Protocol == nullptr || entry == nullptr || FindHandle(AgentHandle) == nullptr ||
      (ControllerHandle != nullptr && FindHandle(ControllerHandle) == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  ProtocolEntry *p = FindProtocol(*entry, *Protocol);
  if (p == nullptr) {
    return EFI_NOT_FOUND;
  }
  size_t before = p->opens.size();
  // Every record with this agent and controller is erased, whatever its attributes or openCount. A
  // record opened three times goes away in a single close.
  for (auto it = p->opens.begin(); it != p->opens.end();) {
    if (it->agent == AgentHandle && it->controller == ControllerHandle) {
      it = p->opens.erase(it);
    } else {
      ++it;
    }
  }
  // EFI_NOT_FOUND means that no record matched this agent and controller.
  return p->opens.size() == before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// Like OpenProtocol with GET_PROTOCOL on behalf of the firmware; leaves no
// open record.
EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  CheckTpl(TPL_NOTIFY, "HandleProtocol");
  EFI_STATUS status;
  if (InjectedFailure(Service::HandleProtocol, &status)) {
    return status;
  }
  if (Protocol == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HandleEntry *entry = FindHandle(Handle);
  if (entry == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // No open record is checked or added, so an exclusive holder does not block this lookup.
  ProtocolEntry *p = FindProtocol(*entry, *Protocol);
  *Interface = p == nullptr ? nullptr : p->interface;
  return p == nullptr ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

}  // namespace host::detail
