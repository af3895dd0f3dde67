// The manager side: handles, service records, controls and status queries. Starting a
// service is in service_start.cpp, the service's own side in service_dispatcher.cpp.
#include "service_manager.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include <win/reg_key.h>

#include "registry_store.h"
#include "service_channel.h"

using namespace service_channel;

namespace service_manager {
namespace {

// Implements the service calls on top of two stores: a registry key per service for its
// configuration, and the channel for its live state. An open call checks its arguments and rights
// and puts a HandleData in a locked table; later calls look the handle up there, test the rights
// it was opened with, and then touch the registry or ask the running service. When nothing
// answers, the status is rebuilt from the record and the last saved report. Errors leave through
// SetLastError with FALSE or null.
struct HandleTable {
  std::mutex mutex;
  std::set<HandleData*> live;
};
HandleTable& handleTable() {
  static auto* table = new HandleTable;  // never destroyed: closed from destructors too
  return *table;
}

}  // namespace

// The handle is the address of the heap copy, which the table owns until CloseServiceHandle
// deletes it.
SC_HANDLE addHandle(HandleData handle) {
  auto* made = new HandleData(std::move(handle));
  HandleTable& table = handleTable();
  std::lock_guard lock(table.mutex);
  table.live.insert(made);
  return reinterpret_cast<SC_HANDLE>(made);
}

// The caller's value is only compared with the set's pointers and is not dereferenced until found,
// so a stale or made-up handle yields nothing. A handle of the other kind is refused as well. The
// result is a copy, so it stays valid if another thread closes the handle meanwhile.
std::optional<HandleData> findHandle(SC_HANDLE handle, bool manager) {
  HandleTable& table = handleTable();
  std::lock_guard lock(table.mutex);
  auto it = table.live.find(reinterpret_cast<HandleData*>(handle));
  if (it == table.live.end() || (*it)->manager != manager) return std::nullopt;
  return **it;
}

// The name becomes the last part of a key path, which is why validName refuses a backslash: it
// would address a key further down.
std::string recordPath(const std::string& name) { return std::string(PELORUS_SERVICES_KEY) + "\\" + name; }

// Asks for the size first, then reads into a buffer of that size. On a failure of the second read,
// text is already overwritten.
LSTATUS readText(HKEY key, LPCSTR name, std::string& text) {
  DWORD type = REG_NONE, size = 0;
  LSTATUS rc = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_BADKEY;
  text.assign(size, '\0');
  rc = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(text.data()), &size);
  if (rc != ERROR_SUCCESS) return rc;
  // The stored size can count the terminator: "abc" kept as 4 bytes is cut back to length 3 here.
  text.resize(std::strlen(text.c_str()));
  return ERROR_SUCCESS;
}

// A missing value, one of another type, or one that does not fit a DWORD all give the fallback, so
// callers cannot tell these cases apart.
DWORD readNumber(HKEY key, LPCSTR name, DWORD fallback) {
  DWORD value = 0, type = REG_NONE, size = sizeof value;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD)
    return fallback;
  return value;
}

}  // namespace service_manager

using namespace service_manager;

namespace {

// Asking for any of these rights makes the open calls test storeWritable, so a caller without
// write access is turned away at the open and not halfway through a change.
constexpr DWORD kWriteRights = SC_MANAGER_CREATE_SERVICE | SC_MANAGER_LOCK |
                               SC_MANAGER_MODIFY_BOOT_CONFIG | SERVICE_CHANGE_CONFIG | DELETE |
                               0x00040000 /* WRITE_DAC */ | 0x00080000 /* WRITE_OWNER */;

bool validName(LPCSTR name) {
  if (!name) return false;
  std::size_t length = std::strlen(name);
  // The upper limit matches the request's name field, which has kMaxServiceName + 1 bytes: a name
  // of 256 still fits with its terminator, and ask does not cut it.
  return length > 0 && length <= kMaxServiceName && !std::strpbrk(name, "/\\");
}

// "a/b" gives "a", "/x" gives "/" and "x" gives ".". The results "/" and "." map to themselves,
// which is what storeWritable's loop uses to stop.
std::string parentOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// AT_EACCESS tests the effective user and group, the ones that opening a file uses; plain access
// would test the real ones.
bool writable(const std::string& path) { return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

// Whether this process may change the registry store: its file and the directory that
// holds its journal, or the nearest directory that exists when there is no file yet.
bool storeWritable() {
  std::string path;
  try {
    path = platform::reg::databasePath();
  } catch (const platform::reg::Failure&) {
    return false;
  }
  if (faccessat(AT_FDCWD, path.c_str(), F_OK, AT_EACCESS) == 0)
    return writable(path) && writable(parentOf(path));
  // Climbs until a directory exists, and that one decides. For /a/b/store with only /a present, it
  // tries /a/b, then /a, and returns whether /a is writable.
  for (std::string dir = parentOf(path);; dir = parentOf(dir)) {
    if (faccessat(AT_FDCWD, dir.c_str(), F_OK, AT_EACCESS) == 0) return writable(dir);
    if (dir == "/" || dir == ".") return false;
  }
}

// The status of a service that no process serves: its stop as it reported it, a
// process that ended without reporting one, or a service that never ran.
SERVICE_STATUS stoppedStatus(const std::string& name) {
  RegKey key;
  // This default stands when the record cannot be opened, for example after DeleteService, or has
  // no usable Type.
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  if (key.open(HKEY_LOCAL_MACHINE, recordPath(name).c_str(), KEY_READ) == ERROR_SUCCESS)
    type = readNumber(key.get(), "Type", type);
  SERVICE_STATUS stopped{type, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  std::optional<SERVICE_STATUS> last = lastStatus(name);
  if (!last) return stopped;
  // The dispatcher saves SERVICE_START_PENDING before the service's main runs, so a process that
  // dies early also leaves a state other than stopped and is reported as aborted.
  if (last->dwCurrentState != SERVICE_STOPPED) {
    stopped.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    return stopped;
  }
  // Only the exit codes are taken from the last report; the type comes from the record, and the
  // accepted controls, checkpoint and wait hint stay zero.
  stopped.dwWin32ExitCode = last->dwWin32ExitCode;
  stopped.dwServiceSpecificExitCode = last->dwServiceSpecificExitCode;
  return stopped;
}

// The values of a new record; the first failure's code, else ERROR_SUCCESS.
LSTATUS writeRecord(HKEY key, LPCSTR serviceName, LPCSTR displayName, DWORD serviceType,
                    DWORD startType, DWORD errorControl, LPCSTR binaryPathName,
                    LPCSTR loadOrderGroup, LPCSTR dependencies) {
  // The dependency list: names, each ended by a zero, and an empty name at the end.
  std::vector<BYTE> depends;
  // The input has the same form as the output: "A", zero, "B", zero, zero. Each pass copies one
  // name with its terminator, and the empty name ends the loop.
  for (const char* d = dependencies; d && *d; d += std::strlen(d) + 1)
    depends.insert(depends.end(), d, d + std::strlen(d) + 1);
  depends.push_back(0);
  // With no dependencies only the closing zero is there; a second one makes the value two zero
  // bytes.
  if (depends.size() == 1) depends.push_back(0);
  auto setText = [&](LPCSTR name, DWORD type, const char* text) {
    return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(text),
                          static_cast<DWORD>(std::strlen(text) + 1));
  };
  auto setNumber = [&](LPCSTR name, DWORD value) {
    return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value);
  };
  // The initializer runs each step in order, even after one has failed; the loop below then picks
  // the first error. The caller has to clear away whatever was written.
  LSTATUS steps[] = {
      setNumber("Type", serviceType),
      setNumber("Start", startType),
      setNumber("ErrorControl", errorControl),
      setText("ImagePath", REG_EXPAND_SZ, binaryPathName),
      setText("DisplayName", REG_SZ, displayName && *displayName ? displayName : serviceName),
      setText("ObjectName", REG_SZ, "LocalSystem"),
      RegSetValueExA(key, "DependOnService", 0, REG_MULTI_SZ, depends.data(),
                     static_cast<DWORD>(depends.size())),
      loadOrderGroup && *loadOrderGroup ? setText("Group", REG_SZ, loadOrderGroup) : ERROR_SUCCESS,
  };
  for (LSTATUS step : steps)
    if (step != ERROR_SUCCESS) return step;
  return ERROR_SUCCESS;
}

}  // namespace

extern "C" SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD access) {
  // Only the local machine is served; null and an empty name both mean that one.
  if (machineName && *machineName) return failNull<SC_HANDLE__>(RPC_S_SERVER_UNAVAILABLE);
  if (databaseName && *databaseName && strcasecmp(databaseName, "ServicesActive") != 0)
    return failNull<SC_HANDLE__>(ERROR_DATABASE_DOES_NOT_EXIST);
  if ((access & kWriteRights) && !storeWritable()) return failNull<SC_HANDLE__>(ERROR_ACCESS_DENIED);
  // The requested rights are stored as given, and later calls test this stored mask.
  return addHandle({true, access, {}});
}

extern "C" SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR serviceName, LPCSTR displayName,
                                    DWORD access, DWORD serviceType, DWORD startType,
                                    DWORD errorControl, LPCSTR binaryPathName, LPCSTR loadOrderGroup,
                                    LPDWORD tagId, LPCSTR dependencies, LPCSTR serviceStartName,
                                    LPCSTR /*password: never stored*/) {
  std::optional<HandleData> scm = findHandle(manager, true);
  if (!scm) return failNull<SC_HANDLE__>(ERROR_INVALID_HANDLE);
  if (!(scm->access & SC_MANAGER_CREATE_SERVICE)) return failNull<SC_HANDLE__>(ERROR_ACCESS_DENIED);
  if (!validName(serviceName)) return failNull<SC_HANDLE__>(ERROR_INVALID_NAME);
  // The interactive flag is masked out for the check only; the record keeps serviceType with the
  // flag.
  DWORD kind = serviceType & ~SERVICE_INTERACTIVE_PROCESS;
  if (!binaryPathName || !*binaryPathName || tagId ||
      (kind != SERVICE_WIN32_OWN_PROCESS && kind != SERVICE_WIN32_SHARE_PROCESS) ||
      startType < SERVICE_AUTO_START || startType > SERVICE_DISABLED ||
      errorControl > SERVICE_ERROR_CRITICAL)
    return failNull<SC_HANDLE__>(ERROR_INVALID_PARAMETER);
  // Every service runs as the account of whoever starts it: there is no other to name.
  if (serviceStartName && *serviceStartName && strcasecmp(serviceStartName, "LocalSystem") != 0)
    return failNull<SC_HANDLE__>(ERROR_INVALID_SERVICE_ACCOUNT);

  RegKey key;
  DWORD disposition = 0;
  LSTATUS rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, recordPath(serviceName).c_str(), 0, nullptr, 0,
                               KEY_ALL_ACCESS, nullptr, key.out(), &disposition);
  if (rc != ERROR_SUCCESS) return failNull<SC_HANDLE__>(static_cast<DWORD>(rc));
  // The disposition tells a new key from an existing one in the same call that creates it. This
  // return has to come before forgetStatus and writeRecord, or a second create would wipe the
  // status and overwrite the values of the existing service.
  if (disposition != REG_CREATED_NEW_KEY) return failNull<SC_HANDLE__>(ERROR_SERVICE_EXISTS);
  forgetStatus(serviceName);  // a new service has not run yet
  rc = writeRecord(key.get(), serviceName, displayName, serviceType, startType, errorControl,
                   binaryPathName, loadOrderGroup, dependencies);
  // Removes the half-written record; left in place, it would make the next attempt fail with
  // ERROR_SERVICE_EXISTS.
  if (rc != ERROR_SUCCESS) {
    key.reset();
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, recordPath(serviceName).c_str());
    return failNull<SC_HANDLE__>(static_cast<DWORD>(rc));
  }
  return addHandle({false, access, serviceName});
}

extern "C" SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD access) {
  if (!findHandle(manager, true)) return failNull<SC_HANDLE__>(ERROR_INVALID_HANDLE);
  if (!validName(serviceName)) return failNull<SC_HANDLE__>(ERROR_INVALID_NAME);
  if ((access & kWriteRights) && !storeWritable()) return failNull<SC_HANDLE__>(ERROR_ACCESS_DENIED);
  RegKey key;
  // Opened only to learn whether the record exists; the handle keeps the name, not the key, so
  // later calls look the record up again.
  LSTATUS rc = key.open(HKEY_LOCAL_MACHINE, recordPath(serviceName).c_str(), KEY_READ);
  if (rc == ERROR_FILE_NOT_FOUND) return failNull<SC_HANDLE__>(ERROR_SERVICE_DOES_NOT_EXIST);
  if (rc != ERROR_SUCCESS) return failNull<SC_HANDLE__>(static_cast<DWORD>(rc));
  return addHandle({false, access, serviceName});
}

extern "C" BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
  std::optional<HandleData> handle = findHandle(service, false);
  if (!handle) return fail(ERROR_INVALID_HANDLE);
  if (!status) return fail(ERROR_INVALID_PARAMETER);
  // Each control needs its own right. Codes not listed here, such as 200, need
  // SERVICE_USER_DEFINED_CONTROL. The range is tested after the rights, so control 300 without
  // that right gives ERROR_ACCESS_DENIED, not ERROR_INVALID_PARAMETER.
  DWORD needs = control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN ? SERVICE_STOP
                : control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE
                    ? SERVICE_PAUSE_CONTINUE
                : control == SERVICE_CONTROL_INTERROGATE ? SERVICE_INTERROGATE
                                                         : SERVICE_USER_DEFINED_CONTROL;
  if (!(handle->access & needs)) return fail(ERROR_ACCESS_DENIED);
  if (control == 0 || control > 255) return fail(ERROR_INVALID_PARAMETER);
  // Blocks while the service's handler runs, since the dispatcher replies only after the handler
  // has returned.
  Answer answer = ask(handle->name, opControl, control);
  if (!answer.running) {
    *status = stoppedStatus(handle->name);
    return fail(ERROR_SERVICE_NOT_ACTIVE);
  }
  *status = answer.reply.status;
  // The status is copied out before this test, so a caller whose control was refused still sees
  // the state that the service replied with.
  if (answer.reply.error != ERROR_SUCCESS) return fail(static_cast<DWORD>(answer.reply.error));
  return TRUE;
}

extern "C" BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, LPBYTE buffer,
                                     DWORD size, LPDWORD needed) {
  std::optional<HandleData> handle = findHandle(service, false);
  if (!handle) return fail(ERROR_INVALID_HANDLE);
  if (!(handle->access & SERVICE_QUERY_STATUS)) return fail(ERROR_ACCESS_DENIED);
  if (level != SC_STATUS_PROCESS_INFO) return fail(124 /* ERROR_INVALID_LEVEL */);
  if (!needed) return fail(ERROR_INVALID_PARAMETER);
  *needed = sizeof(SERVICE_STATUS_PROCESS);
  // The needed size is already stored at this point, so a first call with a null buffer fails but
  // tells the caller how much to allocate.
  if (!buffer || size < sizeof(SERVICE_STATUS_PROCESS)) return fail(ERROR_INSUFFICIENT_BUFFER);
  Answer answer = ask(handle->name, opQuery, 0);
  SERVICE_STATUS s = answer.running && answer.reply.error == ERROR_SUCCESS ? answer.reply.status
                                                                           : stoppedStatus(handle->name);
  // A stopped service shows pid 0, even if its process still answers on the socket.
  DWORD pid = answer.running && s.dwCurrentState != SERVICE_STOPPED ? answer.reply.pid : 0;
  SERVICE_STATUS_PROCESS out{s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted,
                             s.dwWin32ExitCode, s.dwServiceSpecificExitCode, s.dwCheckPoint,
                             s.dwWaitHint, pid, 0};
  // The buffer is a plain byte pointer with no promised alignment, so the structure is built
  // locally and copied.
  std::memcpy(buffer, &out, sizeof out);
  return TRUE;
}

extern "C" BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
  if (!status) return fail(ERROR_INVALID_PARAMETER);
  SERVICE_STATUS_PROCESS full{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&full),
                            sizeof full, &needed))
    return FALSE;
  // Relies on SERVICE_STATUS_PROCESS beginning with the same seven fields in the same order as
  // SERVICE_STATUS; the copy stops before the pid and the flags.
  std::memcpy(status, &full, sizeof *status);
  return TRUE;
}

// The record goes at once; a running instance runs on until it is stopped.
extern "C" BOOL DeleteService(SC_HANDLE service) {
  std::optional<HandleData> handle = findHandle(service, false);
  if (!handle) return fail(ERROR_INVALID_HANDLE);
  if (!(handle->access & DELETE)) return fail(ERROR_ACCESS_DENIED);
  // Only the registry record is removed. The saved status file stays until CreateServiceA forgets
  // it for a new service of the same name, and the handle itself still has to be closed.
  LSTATUS rc = RegDeleteTreeA(HKEY_LOCAL_MACHINE, recordPath(handle->name).c_str());
  if (rc == ERROR_FILE_NOT_FOUND) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
  if (rc != ERROR_SUCCESS) return fail(static_cast<DWORD>(rc));
  return TRUE;
}

// Takes manager and service handles alike. Lookup, delete and erase share one lock, so two threads
// closing the same handle cannot both delete it: the second no longer finds it and gets
// ERROR_INVALID_HANDLE.
extern "C" BOOL CloseServiceHandle(SC_HANDLE handle) {
  HandleTable& table = handleTable();
  std::lock_guard lock(table.mutex);
  auto it = table.live.find(reinterpret_cast<HandleData*>(handle));
  if (it == table.live.end()) return fail(ERROR_INVALID_HANDLE);
  delete *it;
  table.live.erase(it);
  return TRUE;
}
