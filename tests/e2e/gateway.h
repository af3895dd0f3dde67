// A gateway of the test's own: a private omniNames, a registry file with the simulator
// and the program's AppID registered, the real pelorus and pelorusctl processes, and a
// client ORB in the test process that looks at the naming service directly.
#pragma once

#include <gtest/gtest.h>
#include <omniORB4/CORBA.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/app_id.h"
#include "tests/support/host_name.h"
#include "tests/support/naming_service.h"
#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"

namespace e2e {

using pelorus_test::Process;
using pelorus_test::ProcessResult;
using pelorus_test::runProcess;

// Polls ready until it holds; false when the hang guard runs out (not a speed check).
template <class Ready>
bool waitUntil(Ready ready) {
  auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < guard) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The test process's client ORB, made once and destroyed after the last test.
CORBA::ORB_ptr clientOrb();

// Where an object's IIOP profile points: host, port and object key.
struct Endpoint {
  std::string host;
  CORBA::UShort port = 0;
  std::string key;
};
Endpoint endpointOf(CORBA::Object_ptr object);

// A field of /proc/PID/status in its own unit ("VmRSS:" in kB, "Threads:" a count); -1
// when the process or the field is gone.
long statusField(pid_t pid, const char* field);
// The descriptors the process has open; -1 when it is gone.
long openDescriptors(pid_t pid);

// What the program prints first, whatever it goes on to do.
inline const std::string kStarting = "Service starting...\n";

// How many times `what` occurs in `text`, overlapping occurrences included.
inline std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

using pelorus_test::computerName;
using pelorus_test::escaped;

inline std::string serverPath() { return "kel.kel/" + escaped(computerName()) + ".Server"; }
inline std::string leafPath(const std::string& name) {
  return serverPath() + "/" + escaped(name) + ".Controller";
}

class Gateway : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run({PELORUS_REGSVR_EXE, PELORUS_SIMULATOR_LIB}).exitCode, 0);
    // The key as the tools print it: what the demo registers.
    ProcessResult key = run({PELORUS_REG_EXE, "appid"});
    ASSERT_EQ(key.out, std::string("HKCR\\AppID\\") + kAppIdKey + "\n") << key.err;
    key.out.pop_back();
    ProcessResult r = run({PELORUS_REG_EXE, "add", key.out, "/f"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }

  // The children's environment: their own registry and simulator files, the naming
  // service by the ORB's environment variable (as the removal's own ORB finds it), no
  // boxes, no event log.
  std::vector<std::string> env(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> vars = {"PELORUS_REGISTRY=" + dir.file("registry.db").string(),
                                     "PELORUS_SIMULATOR_FILES=" + dir.file("files").string(),
                                     "ORBInitRef=" + naming.initRef(), "PELORUS_MESSAGEBOX",
                                     "PELORUS_EVENTLOG", "OMNIORB_CONFIG"};
    vars.insert(vars.end(), more.begin(), more.end());
    return vars;
  }
  ProcessResult run(std::vector<std::string> argv) const { return runProcess(std::move(argv), env()); }

  // pelorus /L:0 [extra...] NAME Pelorus.Simulator, with messages on standard output.
  std::unique_ptr<Process> publish(const std::string& name, std::vector<std::string> before = {},
                                   const std::vector<std::string>& moreEnv = {}) const {
    std::vector<std::string> argv = {PELORUS_EXE};
    argv.insert(argv.end(), before.begin(), before.end());
    argv.insert(argv.end(), {"/L:0", name, "Pelorus.Simulator"});
    return std::make_unique<Process>(argv, env(moreEnv));
  }
  // Stops a run as a service manager or a user would, and gives its result.
  static ProcessResult stop(Process& p) {
    p.signal(SIGTERM);
    return p.wait();
  }
  ProcessResult ctl(std::vector<std::string> args) const {
    args.insert(args.begin(), PELORUSCTL_EXE);
    return run(std::move(args));
  }

  // The root context of the test's naming service, through the client ORB.
  CosNaming::NamingContextExt_ptr root() const;
  // The object bound at path, or nil when nothing is.
  CORBA::Object_ptr resolve(const std::string& path) const;
  bool bound(const std::string& path) const;
  std::string ior(const std::string& path) const;  // "" when not bound
  // Waits until path is bound, or the process ended first (then false).
  bool waitBound(const std::string& path, Process& p) const;
  // Waits until path is no longer bound (false if the hang guard runs out).
  bool waitUnbound(const std::string& path) const;

  pelorus_test::TempDir dir{"pelorus-e2e"};
  pelorus_test::NamingService naming;
};

}  // namespace e2e
