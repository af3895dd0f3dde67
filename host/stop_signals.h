// Our addition to process mode: SIGTERM and SIGINT ask the run to stop, as the service
// manager's stop request does for a service, so a run ends in order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// What a stop asks of the process (the program's ServiceModule gives it).
class StopHost {
 public:
  // Logs a message; format holds at most one %s, filled from arg.
  virtual void log(const char* format, const char* arg = nullptr) = 0;
  // Asks the run to stop (the stop control code).
  virtual void requestStop() = 0;

 protected:
  ~StopHost() = default;
};

// A stop is bounded, in both modes: when the run has not ended within the run's limit
// (PELORUS_STOP_TIMEOUT_MS, 0 for none) after the stop was asked for, the process ends at
// once with a log line, whatever its threads are waiting for.
class StopDeadline {
 public:
  StopDeadline() = default;
  ~StopDeadline() { runEnded(); }
  StopDeadline(const StopDeadline&) = delete;
  StopDeadline& operator=(const StopDeadline&) = delete;

  // Stop requests start the clock only between these two: one that comes before a run or
  // after it has nothing to bound.
  void runStarts(std::chrono::milliseconds limit);
  void runEnded();
  // The first stop request of a run starts the clock; later ones change nothing.
  void arm(StopHost& host);

  // The process result of a stop that had to end the process.
  static constexpr int kForcedExit = 5;  // E_FAIL's low 8 bits

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool running_ = false;
  bool armed_ = false;
  std::chrono::milliseconds limit_{0};
  std::thread thread_;
};

// Blocks both signals in the calling thread (the run thread, before any other thread of
// the run starts, so all of them inherit the mask) and takes them with sigwait on a
// thread of its own, outside any signal handler. The signals stay blocked after it
// goes: one that comes later finds the process ending anyway.
// The first signal asks for the stop, which the deadline bounds; a second one ends the
// process at once with a log line.
class StopSignals {
 public:
  explicit StopSignals(StopHost& host);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void watch(StopHost& host);

  std::atomic<bool> ending_{false};
  std::thread thread_;
};
