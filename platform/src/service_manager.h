// The manager side's handles and service records, shared by its calls.
// Records live in the registry store under HKLM\SYSTEM\CurrentControlSet\Services\NAME.
#pragma once

#include <optional>
#include <string>

#include <win/registry.h>
#include <win/service.h>

namespace service_manager {

// What a manager or service handle stands for.
struct HandleData {
  bool manager;
  DWORD access;
  std::string name;  // the service's, empty for the manager
};

SC_HANDLE addHandle(HandleData handle);
// A copy of the handle's data when it is live and of the kind asked for.
std::optional<HandleData> findHandle(SC_HANDLE handle, bool manager);

std::string recordPath(const std::string& name);
LSTATUS readText(HKEY key, LPCSTR name, std::string& text);
DWORD readNumber(HKEY key, LPCSTR name, DWORD fallback);

}  // namespace service_manager
