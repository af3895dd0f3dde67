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
#include "publication/publication_host.h"
#include "publication/publication_server.h"
#include "resources.h"

// A class the program offers while a run is active.
struct ClassObjectEntry {
  const CLSID* clsid;  // set with the class registration work
  UINT registryScript;
  DWORD cookie;  // of CoRegisterClassObject while registered, else 0
};

class ServiceModule : public PublicationHost {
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

  // What the publication server asks of the process.
  void log(const char* format, const char* arg) override;
  void requestStop() override { controlHandler(SERVICE_CONTROL_STOP); }
  int& orbArgCount() override { return argCount; }
  char** orbArgs() override { return args; }

  // Registration and class objects.
  HRESULT installService();
  HRESULT uninstallService();
  HRESULT registerServer(bool withTypeLibrary);
  HRESULT unregisterServer(bool withTypeLibrary);
  HRESULT applyRegistryScript(UINT id, bool registering);
  HRESULT registerClassObjects();
  HRESULT revokeClassObjects();

  // Entry points handed to the service dispatcher; they go to serviceModule.
  static void serviceMain(DWORD argc, LPSTR* argv);
  static void handler(DWORD code);

  char serviceName[256] = {};
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  SERVICE_STATUS status = {};
  // Read by the threads that ask for the stop while the run thread sets it.
  std::atomic<DWORD> mainThreadId{0};
  std::atomic<int> isService{0};
  // Read by every thread that logs, switched to 3 by a cancelled box.
  std::atomic<DWORD> logMode{1};
  PublicationServer server{*this};
  int argCount = 0;
  char* args[kArgTableSize] = {};
  int lastOptionIndex = 0;
  int forceFlag = 0;
  // The argument table could not hold the whole command line (or all start
  // arguments); the run then refuses to start.
  bool argsOverflow = false;
  // The text the process-mode table points into. It lives as long as the module, not
  // just the run: the ORB thread may still read the table after a failed stop.
  char argBuffer[kLineBufferSize] = {};

  ClassObjectEntry classObjects[1] = {{nullptr, IDR_EVENTSINK_SCRIPT, 0}};
  const GUID* typeLibraryId = nullptr;
  std::atomic<LONG> lockCount{0};

 private:
  // A box on a thread holds that thread until it is answered; a stop answers every box
  // shown (as Cancel) and lets no new one wait.
  int showBox(const char* text);
  void answerBoxes();

  HRESULT runAction(Action action, const char* nextToken);
  HRESULT registerAction(bool asService);

  // The status record is reported from the run thread, the stop requesters and the
  // service dispatcher; one report at a time.
  std::mutex statusMutex_;
  std::mutex boxMutex_;
  std::vector<DWORD> boxThreads_;  // the threads showing a box
  bool stopping_ = false;          // a stop was asked for: boxes are answered
};

extern ServiceModule serviceModule;
