/*
 * Takes stop signals on a dedicated thread and passes the first to the host as a stop request.
 * Separately, a watcher thread started by arm() ends the process unless runEnded() comes within
 * the limit.
 */
#include "stop_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace {
sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}
}  // namespace

StopSignals::StopSignals(StopHost& host) {
  sigset_t set = stopSignalSet();
  // Blocking comes before the thread starts, so the watcher inherits the mask and sigwait can take
  // the signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this, &host] { watch(host); });
}

void StopSignals::watch(StopHost& host) {
  const sigset_t set = stopSignalSet();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  if (ending_) return;
  host.requestStop();

  // The deadline runs from here; only a second signal is left to wait for.
  while (sigwait(&set, &signal) != 0) {
  }
  if (ending_) return;
  host.log("A second stop request: ending the process.");
  _exit(StopDeadline::kForcedExit);
}

StopSignals::~StopSignals() {
  // Set before the signal is sent, so watch() wakes, sees it and returns without asking for a
  // stop.
  ending_ = true;
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void StopDeadline::runStarts(std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  running_ = true;
  armed_ = false;
  limit_ = limit;
}

void StopDeadline::arm(StopHost& host) {
  std::lock_guard lock(mutex_);
  if (!running_ || armed_) return;
  armed_ = true;
  if (limit_.count() == 0) return;
  thread_ = std::thread([this, &host, limit = limit_] {
    std::unique_lock wait(mutex_);
    if (ended_.wait_for(wait, limit, [this] { return !running_; })) return;
    const std::string ms = std::to_string(limit.count());
    host.log("The stop did not end in %s ms: ending the process.", ms.c_str());
    _exit(kForcedExit);
  });
}

void StopDeadline::runEnded() {
  std::thread watcher;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    // Moved out under the lock but joined after it: the watcher needs mutex_ to leave its wait, so
    // joining inside would deadlock.
    watcher.swap(thread_);
  }
  ended_.notify_all();
  if (watcher.joinable()) watcher.join();
}
