// A run's access rules and audit trail, installed for the servant frame's gate:
//
//   PELORUS_ACCESS=FILE           the rules (docs/access.md); unset: access is open
//   PELORUS_AUDIT=FILE|-          the audit trail ("-": standard output)
//   PELORUS_AUDIT_READS=1         reads are audited too
//   PELORUS_AUDIT_MAX_BYTES=N     the trail's size before it moves to FILE.1 (16 MiB)
//
// With a rules file, SIGHUP reads it again: a new file that does not parse keeps the
// rules in force, and the log says why.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

class AccessSetup {
 public:
  // Where the setup's lines go: format holds one %s, filled from arg.
  using Log = std::function<void(const char* format, const char* arg)>;

  // Blocks SIGHUP in the calling thread when a rules file is set, so that the threads it
  // starts afterwards leave the signal to the reload; call it before any other thread.
  static void blockReloadSignal();

  AccessSetup() = default;
  ~AccessSetup();
  AccessSetup(const AccessSetup&) = delete;
  AccessSetup& operator=(const AccessSetup&) = delete;

  // Reads and installs the rules and the trail; false, logged, when either cannot be used.
  bool start(const char* controllerName, Log log);

 private:
  void watchReloads();

  Log log_;
  std::string file_;
  std::atomic<bool> ending_{false};
  std::thread reloader_;
};
