// The process entry, the run and the stop request.
#include "service_module.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <win/process.h>
#include <win/registry.h>
#include <win/resource.h>
#include <win/thread.h>

#include "access_setup.h"
#include "metrics_endpoint.h"
#include "app_id.h"
#include "explain.h"
#include "objects/module_lock.h"
#include <win/reg_key.h>
#include "resources.h"
#include "service_notify.h"
#include "stop_signals.h"

ServiceModule serviceModule;

namespace {

// HKCR\AppID\{the program's AppID}, opened with `access`; the registry's error otherwise.
LSTATUS openAppId(RegKey& appId, REGSAM access) {
  RegKey appIds;
  if (LSTATUS rc = appIds.open(HKEY_CLASSES_ROOT, "AppID", access); rc != ERROR_SUCCESS)
    return rc;
  return appId.open(appIds.get(), kAppIdKey, access);
}

}  // namespace

int ServiceModule::entry() {
  const char* line = GetCommandLineA();
  // The COM server state (class-object table, lock count) is set up with the module;
  // the program's COM objects count themselves in lockCount.
  setModuleLockCount(&lockCount);
  LoadStringA(nullptr, IDS_SERVICENAME, serviceName, sizeof serviceName);
  statusHandle = nullptr;
  status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
  isService = 0;
  settings = Settings::fromEnvironment();
  DecodePool::shared().setLimit(settings.decodeBudget);

  commandLine.parse(line);
  if (commandLine.info != InfoRequest::none) {
    commandLine.info == InfoRequest::help ? printUsage() : printVersion();
    return 0;
  }
  const OptionScan& scan = commandLine.options;
  if (scan.logMode) logMode = *scan.logMode;
  if (scan.action != Action::none) return runAction(scan.action);

  // An unregistered program ends here with the registry's error and runs nothing; only
  // standard error hears why (the log stays silent).
  RegKey appId;
  if (LSTATUS rc = openAppId(appId, KEY_READ); rc != ERROR_SUCCESS) {
    explainAppIdFailure(rc);
    return rc;
  }
  char localService[260];
  DWORD size = sizeof localService;
  if (RegQueryValueExA(appId.get(), "LocalService", nullptr, nullptr,
                       reinterpret_cast<LPBYTE>(localService), &size) == ERROR_SUCCESS)
    isService = 1;

  start();
  return runResult;
}

HRESULT ServiceModule::runAction(Action action) {
  // "/Force" before "/UnregName" removes the name of a controller that still answers.
  if (action == Action::unregName)
    return server.unregisterName(commandLine.actionArgument(), commandLine.options.forceFlag != 0);

  // A script outside the notation or a path that does not fit changes nothing.
  HRESULT hr = checkRegistration();
  if (FAILED(hr)) return hr;
  hr = CoInitialize(nullptr);
  if (FAILED(hr)) return hr;
  if (action == Action::unregServer) {
    applyRegistryScript(IDR_APPID_SCRIPT, false);
    uninstallService();
    hr = unregisterServer(true);
  } else {
    hr = registerAction(action == Action::service);
  }
  CoUninitialize();
  return hr;
}

// "/RegServer" and "/Service": the service goes, the AppID script is applied, the AppID
// key tells whether COM finds the program as a service, and the class is registered.
HRESULT ServiceModule::registerAction(bool asService) {
  uninstallService();
  applyRegistryScript(IDR_APPID_SCRIPT, true);
  RegKey appId;
  if (LSTATUS rc = openAppId(appId, KEY_WRITE); rc != ERROR_SUCCESS) {
    explainRegistryWriteFailure(rc);
    return rc;
  }
  RegDeleteValueA(appId.get(), "LocalService");
  if (asService) {
    auto setText = [&](LPCSTR name, const char* text) {
      RegSetValueExA(appId.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                     static_cast<DWORD>(std::strlen(text) + 1));
    };
    setText("LocalService", serviceName);
    setText("ServiceParameters", "-Service");
    installService();
  }
  return registerServer(true);
}

void ServiceModule::start() {
  if (isService) {
    SERVICE_TABLE_ENTRYA table[] = {{serviceName, &ServiceModule::serviceMain},
                                    {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherA(table)) isService = 0;
    if (isService) return;  // the service has run and stopped
  }
  // Process mode: the argument table is the command line's, parsed at the entry.
  run();
}

void ServiceModule::run() {
  mainThreadId = GetCurrentThreadId();
  CoInitialize(nullptr);  // also gives this thread its message queue
  stopDeadline_.runStarts(settings.publication.stopTimeout);
  AccessSetup::blockReloadSignal();
  std::optional<StopSignals> stopSignals;
  if (!isService) stopSignals.emplace(*this);
  registerClassObjects();
  // A service reports SERVICE_RUNNING once it is published (published()), so that a
  // start that fails ends in SERVICE_STOPPED and never passes for a running service.

  bool served = false;
  AccessSetup access;
  MetricsEndpoint metrics;
  if (!commandLine.runValid()) {
    logMessage("Invalid arguments.");
  } else {
    logMessage("Service starting...");
    // The provider is loaded only at the first connect; a ProgID nobody registered is
    // said now, while whoever started the run is still looking.
    if (!progIdRegistered(commandLine.progId()))
      logMessage("Warning: ProgID not registered : %s", commandLine.progId());
    auto log = [this](const char* format, const char* arg) { logMessage(format, arg); };
    ArgTable& args = commandLine.args;
    const PublicationRequest request{commandLine.controllerName(), commandLine.progId(),
                                     commandLine.options.forceFlag != 0, args.count,
                                     args.entries};
    if (access.start(request.controllerName, log) && metrics.start(request.controllerName, log) &&
        SUCCEEDED(server.start(request))) {
      // A failed GetMessageA (-1) ends the loop too, rather than spinning on it.
      MSG msg;
      while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
      server.stop();
      served = !server.runFailed();
    }
  }
  // A run that never published, or whose ORB thread failed, says so to whoever started
  // it, so that a supervisor does not take it for an orderly stop.
  if (!served) runResult = kRunFailed;
  revokeClassObjects();
  CoUninitialize();
  // Signals that come from here on stay blocked: the process is ending anyway.
  stopSignals.reset();
  stopDeadline_.runEnded();
}

void ServiceModule::controlHandler(DWORD code) {
  switch (code) {
    case SERVICE_CONTROL_STOP:
      notifyStopping();
      setServiceState(SERVICE_STOP_PENDING);
      stopDeadline_.arm(*this);
      answerBoxes();
      PostThreadMessageA(mainThreadId, WM_QUIT, 0, 0);
      break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
    case SERVICE_CONTROL_SHUTDOWN:
      break;
    default:
      logMessage("Bad service request.");
  }
}

void ServiceModule::published() {
  notifyReady();
  if (!isService) return;
  std::lock_guard lock(statusMutex_);
  // A stop asked for while the run was publishing has been reported already.
  if (status.dwCurrentState != SERVICE_START_PENDING) return;
  status.dwCurrentState = SERVICE_RUNNING;
  SetServiceStatus(statusHandle, &status);
}

void ServiceModule::setServiceState(DWORD state) {
  std::lock_guard lock(statusMutex_);
  status.dwCurrentState = state;
  SetServiceStatus(statusHandle, &status);
}

void ServiceModule::handler(DWORD code) { serviceModule.controlHandler(code); }

void ServiceModule::serviceMain(DWORD argc, LPSTR* argv) {
  ServiceModule& module = serviceModule;
  // The start arguments are the run's table; those beyond it are refused by the run,
  // never copied past it. The options stay the process command line's.
  ArgTable& args = module.commandLine.args;
  DWORD fits = std::min<DWORD>(argc, kArgTableSize - 1);
  args.overflow = argc > fits;
  args.count = static_cast<int>(fits);
  std::copy(argv, argv + fits, args.entries);
  args.entries[fits] = nullptr;
  {
    std::lock_guard lock(module.statusMutex_);
    module.status.dwCurrentState = SERVICE_START_PENDING;
  }
  // A service has no terminal and no desktop: only PELORUS_MESSAGEBOX answers its boxes.
  // Without it the default mode's boxes would drop every message; the event log keeps them.
  const char* boxes = std::getenv("PELORUS_MESSAGEBOX");
  if (module.logMode == 1 && !(boxes && *boxes)) module.logMode = 2;
  SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerA(module.serviceName, &ServiceModule::handler);
  if (!handle) {
    module.logMessage("Handler not installed.");
    return;
  }
  {
    std::lock_guard lock(module.statusMutex_);
    module.statusHandle = handle;
    module.status.dwWin32ExitCode = 0;
    module.status.dwCheckPoint = 0;
    module.status.dwWaitHint = 0;
  }
  // A stop is taken from the first START_PENDING report on: the run thread and its queue
  // are there to receive its WM_QUIT before the run starts.
  module.mainThreadId = GetCurrentThreadId();
  MSG queue;
  PeekMessageA(&queue, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  module.setServiceState(SERVICE_START_PENDING);
  module.run();
  {
    // A failed run says so in its stop report, as a service that ends with an error does.
    std::lock_guard lock(module.statusMutex_);
    if (module.runResult != 0) {
      module.status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      module.status.dwServiceSpecificExitCode = static_cast<DWORD>(module.runResult);
    }
  }
  module.setServiceState(SERVICE_STOPPED);
  module.logMessage("Service stopped.");
}
