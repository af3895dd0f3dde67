// Our addition to process mode: SIGTERM and SIGINT ask the run to stop, as the service
// manager's stop request does for a service, so a run ends in order.
#pragma once

#include <atomic>
#include <thread>

class ServiceModule;

// Blocks both signals in the calling thread (the run thread, before any other thread of
// the run starts, so all of them inherit the mask) and takes them with sigwait on a
// thread of its own, outside any signal handler. The signals stay blocked after it
// goes: one that comes later finds the process ending anyway.
//
// A stop is bounded: when the run has not ended PELORUS_STOP_TIMEOUT_MS (default 5000,
// 0 for no limit) after the first signal, or when a second signal comes, the process
// ends at once with a log line, whatever its threads are waiting for.
class StopSignals {
 public:
  explicit StopSignals(ServiceModule& module);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The process result of a stop that had to end the process.
  static constexpr int kForcedExit = 5;  // E_FAIL's low 8 bits

 private:
  void watch(ServiceModule& module);

  std::atomic<bool> ending_{false};
  std::thread thread_;
};
