// The real pelorus process: the AppID check, a run that starts and ends in order on
// SIGTERM, and the argument rule, each with a registry file of the test's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "host/app_id.h"
#include "tests/support/naming_service.h"
#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"

namespace {

using pelorus_test::Process;
using pelorus_test::ProcessResult;
using pelorus_test::runProcess;

using pelorus_test::controllerPath;

// Asks the naming service with a real nameclt.
bool bound(const pelorus_test::NamingService& naming, const std::string& path) {
  return runProcess({"nameclt", "-ORBInitRef", naming.initRef(), "resolve", path}).exitCode == 0;
}

// Waits until the path is bound, or the run ended first (then false). The guard only
// keeps a broken run from hanging the test.
bool waitBound(const pelorus_test::NamingService& naming, const std::string& path, Process& run) {
  auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (run.running() && std::chrono::steady_clock::now() < guard) {
    if (bound(naming, path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class HostProcess : public testing::Test {
 protected:
  // The child's environment: its own registry, no box program and no event log file
  // unless `more` sets them.
  std::vector<std::string> env(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> all{"PELORUS_REGISTRY=" + dir.file("registry.db").string(),
                                 "PELORUS_MESSAGEBOX", "PELORUS_EVENTLOG"};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }
  // Registered by hand: the AppID key only.
  void registerAppId() const {
    ProcessResult r = runProcess(
        {PELORUS_REG_EXE, "add", std::string("HKCR\\AppID\\") + kAppIdKey, "/f"}, env());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }

  pelorus_test::TempDir dir;
};

TEST_F(HostProcess, UnregisteredEndsWithTheRegistryErrorAndShowsNothing) {
  const std::string record = dir.file("boxes").string();
  for (std::vector<std::string> args : {std::vector<std::string>{PELORUS_EXE, "/L:0", "A", "B"},
                                        std::vector<std::string>{PELORUS_EXE, "A", "B"}}) {
    // The second run would show a box; the recorder would see it.
    ProcessResult r = runProcess(
        args, env({"PELORUS_MESSAGEBOX=" HOST_BOX_RECORDER, "BOX_RECORD=" + record}));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(pelorus_test::readFile(record), "");
}

TEST_F(HostProcess, NameRemovalNeedsNoRegistrationAndEndsWithItsResult) {
  // No name: E_INVALIDARG, whose low byte is the status; nothing is logged.
  ProcessResult r = runProcess({PELORUS_EXE, "/L:0", "/UnregName"}, env());
  EXPECT_EQ(r.exitCode, 0x57);
  EXPECT_EQ(r.out, "");
}

TEST_F(HostProcess, RunStartsAndEndsInOrderOnSigterm) {
  registerAppId();
  pelorus_test::NamingService naming;
  Process pelorus({PELORUS_EXE, "/L:0", "A", "B"}, env({"ORBInitRef=" + naming.initRef()}));
  ASSERT_TRUE(pelorus.waitForOutput("Service starting...\n")) << pelorus.err();
  // Stopped once it serves, so that the whole stop sequence runs.
  ASSERT_TRUE(waitBound(naming, controllerPath("A"), pelorus)) << pelorus.out() << pelorus.err();
  ASSERT_TRUE(pelorus.signal(SIGTERM));
  ProcessResult r = pelorus.wait();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Service starting...\n");
  EXPECT_FALSE(bound(naming, controllerPath("A")));  // the stop removed the name
}

TEST_F(HostProcess, ArgumentRuleFailsTheRunWithResultZero) {
  registerAppId();
  ProcessResult r = runProcess({PELORUS_EXE, "/L:0", "A"}, env());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Invalid arguments.\n");

  // The default log mode shows a box captioned with the service name.
  const std::string record = dir.file("boxes").string();
  r = runProcess({PELORUS_EXE, "A", "B", "C"},
                 env({"PELORUS_MESSAGEBOX=" HOST_BOX_RECORDER, "BOX_RECORD=" + record}));
  EXPECT_EQ(r.exitCode, 0);
  std::string box = pelorus_test::readFile(record);
  EXPECT_EQ(box.substr(0, 16), std::string("Pelorus\0" "0x42001\0", 16));
  EXPECT_EQ(box.substr(16, 20), "Invalid arguments.\r\n");
}

}  // namespace
