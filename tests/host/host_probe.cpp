// A small real process around the host's parts, for tests that look at what a process
// prints:
//   host_probe cmdline                      prints GetCommandLineA()
//   host_probe log MODE SERVICE TEXT...     logs each TEXT with log mode MODE
//   host_probe control CODE...              calls controlHandler with each CODE (mode 0)
//   host_probe register fail|kill N ACTION  runs the program's entry (ACTION, say
//                                           "/RegServer"), failing the registration, or
//                                           killing the process, at the N-th key written
//   host_probe trace TEXT                   traces TEXT once at each level, 1 to 4
#include <csignal>
#include <cstdio>
#include <string>
#include <cstdlib>
#include <cstring>

#include <win/process.h>
#include <win/resource.h>
#include <win/trace.h>

#include "host/registry_script.h"
#include "host/resources.h"
#include "host/service_module.h"

namespace {
int keysLeft = 0;
bool killAtKey = false;
bool countKey(const std::string&) {
  if (--keysLeft > 0) return true;
  if (killAtKey) raise(SIGKILL);
  return false;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (std::strcmp(argv[1], "register") == 0 && argc == 5) {
    killAtKey = std::strcmp(argv[2], "kill") == 0;
    keysLeft = std::atoi(argv[3]);
    registry_script::setKeyWrittenHook(&countKey);
    return serviceModule.entry();
  }
  LoadStringA(nullptr, IDS_SERVICENAME, serviceModule.serviceName,
              sizeof serviceModule.serviceName);
  if (std::strcmp(argv[1], "cmdline") == 0) {
    std::fputs(GetCommandLineA(), stdout);
    return 0;
  }
  if (std::strcmp(argv[1], "log") == 0 && argc >= 4) {
    serviceModule.logMode = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
    serviceModule.isService = std::atoi(argv[3]);
    for (int i = 4; i < argc; ++i) serviceModule.logMessage("%s", argv[i]);
    return 0;
  }
  if (std::strcmp(argv[1], "control") == 0) {
    serviceModule.logMode = 0;
    for (int i = 2; i < argc; ++i)
      serviceModule.controlHandler(static_cast<DWORD>(std::strtoul(argv[i], nullptr, 10)));
    return 0;
  }
  if (std::strcmp(argv[1], "trace") == 0 && argc == 3) {
    TRACE_ERROR("%s", argv[2]);
    TRACE_WARNING("%s", argv[2]);
    TRACE_INFO("%s", argv[2]);
    TRACE_DETAIL("%s", argv[2]);
    return 0;
  }
  return 2;
}
