#include "stop_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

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

  // The deadline runs from here; only a second signal is left to wait for.
  while (sigwait(&set, &signal) != 0) {
  }
  if (ending_) return;
  module.logMessage("A second stop request: ending the process.");
  _exit(StopDeadline::kForcedExit);
}

StopSignals::~StopSignals() {
  ending_ = true;
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void StopDeadline::runStarts() {
  std::lock_guard lock(mutex_);
  running_ = true;
  armed_ = false;
}

void StopDeadline::arm(ServiceModule& module) {
  std::lock_guard lock(mutex_);
  if (!running_ || armed_) return;
  armed_ = true;
  const unsigned long limitMs = envSetting("PELORUS_STOP_TIMEOUT_MS", 5000, 24ul * 3600 * 1000);
  if (limitMs == 0) return;
  thread_ = std::thread([this, &module, limitMs] {
    std::unique_lock wait(mutex_);
    if (ended_.wait_for(wait, std::chrono::milliseconds(limitMs), [this] { return !running_; }))
      return;
    module.logMessage("The stop did not end in %lu ms: ending the process.", limitMs);
    _exit(kForcedExit);
  });
}

void StopDeadline::runEnded() {
  std::thread watcher;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    watcher.swap(thread_);
  }
  ended_.notify_all();
  if (watcher.joinable()) watcher.join();
}
