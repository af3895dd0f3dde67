// A service for the service manager's tests. Run by the manager, its main writes its
// arguments to $TEST_SERVICE_RECORD, reports START_PENDING (check point 3, wait hint
// 5000) until the file $TEST_SERVICE_RECORD.go exists, then RUNNING (stop and shutdown
// accepted); when $TEST_SERVICE_RECORD.exit exists it reports STOPPED with the service's
// own error 7 instead. Its handler answers:
//   1 (stop)  STOP_PENDING (check point 1, wait hint 2000), then STOPPED unless the
//             file $TEST_SERVICE_RECORD.hold exists
//   128       RUNNING with check point 7 and wait hint 9
//   129       the process ends without reporting STOPPED
// Run any other way it prints the dispatcher's error and ends.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <win/service.h>

namespace {

SERVICE_STATUS_HANDLE handle = nullptr;
std::atomic<bool> stopping{false};

void report(DWORD state, DWORD checkPoint = 0, DWORD waitHint = 0) {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state,
                        state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN,
                        0, 0, checkPoint, waitHint};
  SetServiceStatus(handle, &status);
}

std::string record;

void handler(DWORD code) {
  if (code == SERVICE_CONTROL_STOP) {
    report(SERVICE_STOP_PENDING, 1, 2000);
    stopping = access((record + ".hold").c_str(), F_OK) != 0;
  } else if (code == 128) {
    report(SERVICE_RUNNING, 7, 9);
  } else if (code == 129) {
    _exit(3);
  }
}

void serviceMain(DWORD argc, LPSTR* argv) {
  record = std::getenv("TEST_SERVICE_RECORD");
  if (FILE* out = std::fopen(record.c_str(), "w")) {
    for (DWORD i = 0; i < argc; ++i) std::fprintf(out, "%s\n", argv[i]);
    std::fclose(out);
  }
  handle = RegisterServiceCtrlHandlerA(argv[0], handler);
  report(SERVICE_START_PENDING, 3, 5000);
  if (access((record + ".exit").c_str(), F_OK) == 0) {
    SERVICE_STATUS failed{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, 7, 0, 0};
    SetServiceStatus(handle, &failed);
    return;
  }
  while (access((record + ".go").c_str(), F_OK) != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  report(SERVICE_RUNNING);
  while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  report(SERVICE_STOPPED);
}

}  // namespace

int main() {
  char name[] = "TestService";
  SERVICE_TABLE_ENTRYA table[] = {{name, serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) {
    std::printf("dispatcher: %u\n", GetLastError());
    return 1;
  }
  return 0;
}
