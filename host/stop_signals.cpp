#include "stop_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "objects/env_setting.h"
#include "service_module.h"

namespace {
sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}
}  // namespace

StopSignals::StopSignals(ServiceModule& module) {
  sigset_t set = stopSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this, &module] { watch(module); });
}

void StopSignals::watch(ServiceModule& module) {
  const sigset_t set = stopSignalSet();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  if (ending_) return;
  module.controlHandler(SERVICE_CONTROL_STOP);

  const unsigned long limitMs = envSetting("PELORUS_STOP_TIMEOUT_MS", 5000, 24ul * 3600 * 1000);
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(limitMs / 1000);
  deadline.tv_nsec += static_cast<long>(limitMs % 1000) * 1000000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  for (;;) {
    int got;
    if (limitMs == 0) {
      got = sigwait(&set, &signal) == 0 ? signal : -1;
    } else {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
      if (left.tv_nsec < 0) {
        left.tv_sec -= 1;
        left.tv_nsec += 1000000000;
      }
      if (left.tv_sec < 0) left = {0, 0};
      got = sigtimedwait(&set, nullptr, &left);
      if (got < 0 && errno == EAGAIN) {
        if (ending_) return;
        module.logMessage("The stop did not end in %lu ms: ending the process.", limitMs);
        _exit(kForcedExit);
      }
    }
    if (got < 0) continue;  // interrupted
    if (ending_) return;
    module.logMessage("A second stop request: ending the process.");
    _exit(kForcedExit);
  }
}

StopSignals::~StopSignals() {
  ending_ = true;
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}
