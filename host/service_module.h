// ServiceModule: the one process-wide object of the program. It holds the service
// state, the log mode, the argument table and the COM server state, embeds the
// publication server, and runs the process from its entry to its end.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include <win/service.h>
#include <win/unknown.h>

#include "command_line.h"
#include "host/class_factory.h"
#include "objects/event_sink_ids.h"
#include "publication/publication_host.h"
#include "publication/publication_server.h"
#include "resources.h"
#include "settings.h"
#include "stop_signals.h"

// A class the program offers while a run is active.
struct ClassObjectEntry {
  using Factory = HRESULT (*)(ComPtr<IUnknown>& factory);
  const CLSID* clsid;
  UINT registryScript;
  Factory makeFactory;
  DWORD cookie;  // of CoRegisterClassObject while registered, else 0
};

class ServiceModule : public PublicationHost, public StopHost {
 public:
  ServiceModule() = default;
  ~ServiceModule() = default;
  ServiceModule(const ServiceModule&) = delete;
  ServiceModule& operator=(const ServiceModule&) = delete;

  // The process entry: parses the command line, runs an action or a run, and gives the
  // process result.
  int entry();
  void start();
  void run();
  void controlHandler(DWORD code);
  void setServiceState(DWORD state);
  void logMessage(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // What the publication server and the stop ask of the process.
  void log(const char* format, const char* arg) override;
  void requestStop() override { controlHandler(SERVICE_CONTROL_STOP); }
  void published() override;

  // Service installation; failures are shown in boxes.
  bool isServiceInstalled();
  bool installService();
  bool uninstallService();

  // COM server registration, the type library and the class objects.
  HRESULT registerServer(bool withTypeLibrary);
  HRESULT unregisterServer(bool withTypeLibrary);
  HRESULT applyRegistryScript(UINT id, bool registering);
  HRESULT registerTypeLibrary();
  HRESULT unregisterTypeLibrary();
  HRESULT registerClassObjects();
  HRESULT revokeClassObjects();
  // Both scripts parse and the program's path fits its buffers: checked before a
  // registration action changes anything.
  HRESULT checkRegistration();
  // The program file's path (260 bytes; a longer one is refused), short form if asked.
  static HRESULT modulePath(std::string& path, bool shortForm);

  // Entry points handed to the service dispatcher; they go to serviceModule.
  static void serviceMain(DWORD argc, LPSTR* argv);
  static void handler(DWORD code);

  // The process result of a run that ended without having published, or whose ORB
  // thread failed.
  static constexpr int kRunFailed = 1;

  char serviceName[256] = {};
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  SERVICE_STATUS status = {};
  // Read by the threads that ask for the stop while the run thread sets it.
  std::atomic<DWORD> mainThreadId{0};
  std::atomic<int> isService{0};
  // Read by every thread that logs, switched to 3 by a cancelled box.
  std::atomic<DWORD> logMode{1};
  // Read at the entry, before anything runs; the server reads its part where it uses it.
  Settings settings;
  PublicationServer server{*this, settings.publication};
  // The options and the argument table (in service mode, the start arguments), complete
  // before the ORB thread starts.
  CommandLine commandLine;
  int runResult = 0;  // the process result of a run: 0, or kRunFailed

  ClassObjectEntry classObjects[1] = {
      {&CLSID_EventSink, IDR_EVENTSINK_SCRIPT, &EventSinkFactory::make, 0}};
  // The identity of the program's type library, under which it is registered and found.
  const GUID* typeLibraryId = &LIBID_PELORUSLib;
  std::atomic<LONG> lockCount{0};

 private:
  // A box on a thread holds that thread until it is answered; a stop answers every box
  // shown (as Cancel) and lets no new one wait.
  int showBox(const char* text);
  void answerBoxes();

  HRESULT runAction(Action action);
  HRESULT registryScript(UINT id, std::string_view& text);
  void installerBox(const char* text);
  HRESULT registerAction(bool asService);

  // The status record is reported from the run thread, the stop requesters and the
  // service dispatcher; one report at a time.
  std::mutex statusMutex_;
  std::mutex boxMutex_;
  std::vector<DWORD> boxThreads_;  // the threads showing a box
  bool stopping_ = false;          // a stop was asked for: boxes are answered
  StopDeadline stopDeadline_;
};

extern ServiceModule serviceModule;
