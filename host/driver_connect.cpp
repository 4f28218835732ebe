// ConnectController and DisconnectController: offering controllers to the
// installed Driver Binding instances and taking them back.
#include <algorithm>

#include "firmware_state.h"

namespace host::detail {

namespace {

EFI_DRIVER_BINDING_PROTOCOL *BindingOn(EFI_HANDLE handle) {
  return static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(
      Interface(handle, gEfiDriverBindingProtocolGuid));
}

// Driver Binding instances to offer a controller to: those on the given
// NULL-terminated list of handles, in list order, or else every instance in
// install order.
std::vector<EFI_DRIVER_BINDING_PROTOCOL *> Candidates(EFI_HANDLE *images) {
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> out;
  if (images != nullptr) {
    for (EFI_HANDLE *image = images; *image != nullptr; image++) {
      EFI_DRIVER_BINDING_PROTOCOL *binding = BindingOn(*image);
      if (binding != nullptr && std::find(out.begin(), out.end(), binding) == out.end()) {
        out.push_back(binding);
      }
    }
    return out;
  }
  std::vector<std::pair<UINT64, EFI_DRIVER_BINDING_PROTOCOL *>> all;
  for (auto &handle : S().handles) {
    const ProtocolEntry *p = FindProtocol(handle.second, gEfiDriverBindingProtocolGuid);
    if (p != nullptr) {
      all.emplace_back(p->sequence, static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(p->interface));
    }
  }
  std::sort(all.begin(), all.end());
  for (const auto &entry : all) {
    out.push_back(entry.second);
  }
  return out;
}

// Agents holding any protocol of the controller BY_DRIVER, first opener first.
std::vector<EFI_HANDLE> ManagingAgents(HandleEntry &controller) {
  std::vector<EFI_HANDLE> agents;
  for (const ProtocolEntry &p : controller.protocols) {
    for (const OpenRecord &r : p.opens) {
      if ((r.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 &&
          std::find(agents.begin(), agents.end(), r.agent) == agents.end()) {
        agents.push_back(r.agent);
      }
    }
  }
  return agents;
}

// Child handles the agent has made on top of the controller.
std::vector<EFI_HANDLE> ChildrenOf(HandleEntry &controller, EFI_HANDLE agent) {
  std::vector<EFI_HANDLE> children;
  for (const ProtocolEntry &p : controller.protocols) {
    for (const OpenRecord &r : p.opens) {
      if ((r.attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0 && r.agent == agent &&
          std::find(children.begin(), children.end(), r.controller) == children.end()) {
        children.push_back(r.controller);
      }
    }
  }
  return children;
}

}  // namespace

// Asks each candidate's Supported and starts those that accept, going back to
// the first candidate not yet started after every start. Recursive is not
// followed: nothing here produces child controllers to descend into.
EFI_STATUS EFIAPI ConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                    EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                                    BOOLEAN Recursive) {
  (void)Recursive;
  CheckTpl(TPL_CALLBACK, "ConnectController");
  EFI_STATUS status;
  if (InjectedFailure(Service::ConnectController, &status)) {
    return status;
  }
  if (FindHandle(ControllerHandle) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> candidates = Candidates(DriverImageHandle);
  std::vector<bool> started(candidates.size(), false);
  bool anyStarted = false;
  bool found;
  do {
    found = false;
    for (size_t i = 0; i < candidates.size() && !found; i++) {
      if (started[i] || FindHandle(ControllerHandle) == nullptr) {
        continue;
      }
      EFI_DRIVER_BINDING_PROTOCOL *binding = candidates[i];
      if (!EFI_ERROR(binding->Supported(binding, ControllerHandle, RemainingDevicePath))) {
        started[i] = true;
        found = true;
        if (!EFI_ERROR(binding->Start(binding, ControllerHandle, RemainingDevicePath))) {
          anyStarted = true;
        }
      }
    }
  } while (found);
  return anyStarted ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Stops every driver managing the controller (or only DriverImageHandle):
// first its children (or only ChildHandle), then, once no child is left
// standing, the controller itself. The first failing Stop's status is
// returned; EFI_SUCCESS also when nothing was managing the controller.
EFI_STATUS Disconnect(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                      EFI_HANDLE ChildHandle) {
  EFI_STATUS status;
  HandleEntry *controller = FindHandle(ControllerHandle);
  if (controller == nullptr ||
      (DriverImageHandle != nullptr && FindHandle(DriverImageHandle) == nullptr) ||
      (ChildHandle != nullptr && FindHandle(ChildHandle) == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> agents = ManagingAgents(*controller);
  for (EFI_HANDLE agent : agents) {
    if (DriverImageHandle != nullptr && agent != DriverImageHandle) {
      continue;
    }
    EFI_DRIVER_BINDING_PROTOCOL *binding = BindingOn(agent);
    controller = FindHandle(ControllerHandle);
    if (binding == nullptr || controller == nullptr) {
      continue;
    }
    std::vector<EFI_HANDLE> children = ChildrenOf(*controller, agent);
    size_t childCount = children.size();
    if (ChildHandle != nullptr) {
      if (std::find(children.begin(), children.end(), ChildHandle) == children.end()) {
        continue;
      }
      children.assign(1, ChildHandle);
    }
    if (!children.empty()) {
      status = binding->Stop(binding, ControllerHandle, children.size(), children.data());
      if (EFI_ERROR(status)) {
        return status;
      }
    }
    if (ChildHandle == nullptr || childCount == children.size()) {
      status = binding->Stop(binding, ControllerHandle, 0, nullptr);
      if (EFI_ERROR(status)) {
        return status;
      }
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                       EFI_HANDLE ChildHandle) {
  CheckTpl(TPL_CALLBACK, "DisconnectController");
  EFI_STATUS status;
  if (InjectedFailure(Service::DisconnectController, &status)) {
    return status;
  }
  return Disconnect(ControllerHandle, DriverImageHandle, ChildHandle);
}

}  // namespace host::detail
