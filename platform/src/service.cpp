// The service side of our service manager.
//
// The manager starts a service process with PELORUS_SERVICE_CHANNEL naming the control
// channel it keeps for that process; the dispatcher will connect to it, run each
// service's main on a thread of its own, hand control codes to the registered handler
// and carry status reports back. Until the manager exists no process has a channel, so
// the dispatcher refuses every process and no status handle is ever given out.
#include <win/service.h>

extern "C" BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
  if (!table || !table[0].lpServiceName || !table[0].lpServiceProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Both with and without a channel for now: there is no manager to connect to yet.
  SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  return FALSE;
}

extern "C" SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR serviceName,
                                                            LPHANDLER_FUNCTION handler) {
  if (!serviceName || !handler) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Only a service that the dispatcher started can register, and none was started.
  SetLastError(ERROR_SERVICE_NOT_IN_EXE);
  return nullptr;
}

extern "C" BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
  // No handle is valid until the dispatcher gives one out; a null one is refused
  // before the record is looked at.
  (void)handle;
  (void)status;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}
