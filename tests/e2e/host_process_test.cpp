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
  // Registered by hand: the AppID key, and the ProgID "B" (never loaded: no connect) so
  // that a run does not warn of it.
  void registerAppId() const {
    ProcessResult r = runProcess(
        {PELORUS_REG_EXE, "add", std::string("HKCR\\AppID\\") + kAppIdKey, "/f"}, env());
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    r = runProcess({PELORUS_REG_EXE, "add", "HKCR\\B\\CLSID", "--ve", "-d",
                    "{00000000-0000-0000-0000-0000000000B0}"},
                   env());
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

TEST_F(HostProcess, ArgumentRuleFailsTheRun) {
  registerAppId();
  ProcessResult r = runProcess({PELORUS_EXE, "/L:0", "A"}, env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "Invalid arguments.\n");

  // The default log mode shows a box captioned with the service name.
  const std::string record = dir.file("boxes").string();
  r = runProcess({PELORUS_EXE, "A", "B", "C"},
                 env({"PELORUS_MESSAGEBOX=" HOST_BOX_RECORDER, "BOX_RECORD=" + record}));
  EXPECT_EQ(r.exitCode, 1);
  std::string box = pelorus_test::readFile(record);
  EXPECT_EQ(box.substr(0, 16), std::string("Pelorus\0" "0x42001\0", 16));
  EXPECT_EQ(box.substr(16, 20), "Invalid arguments.\r\n");
}

// A supervisor tells a run that never published (or whose ORB thread failed) from an
// orderly stop by the exit status alone: 1 for the first, 0 for the second. The logged
// texts are the same as ever.
TEST_F(HostProcess, TheExitStatusSaysWhetherTheRunPublished) {
  registerAppId();
  pelorus_test::NamingService naming;
  const std::string nowhere = "NameService=corbaname::127.0.0.1:" +
                              std::to_string(pelorus_test::NamingService::freePort());
  // Something else holds the name "Taken" (any binding does).
  for (const std::string& path :
       {std::string("kel.kel"), controllerPath("").substr(0, controllerPath("").rfind('/')),
        controllerPath("Taken")})
    ASSERT_EQ(runProcess({"nameclt", "-ORBInitRef", naming.initRef(), "bind_new_context", path})
                  .exitCode,
              0)
        << path;
  struct Case {
    const char* what;
    std::vector<std::string> args;  // after the program path and "/L:0"
    std::string initRef;
    bool serves;  // stopped by SIGTERM once bound; otherwise it ends on its own
    int exitCode;
    std::string out;
  };
  const std::string starting = "Service starting...\n";
  const Case cases[] = {
      {"invalid arguments", {"A"}, naming.initRef(), false, 1, "Invalid arguments.\n"},
      {"invalid name", {"a/b", "B"}, naming.initRef(), false, 1, starting + "Invalid name : a/b\n"},
      {"naming service unreachable", {"A", "B"}, nowhere, false, 1, starting + "Caught exception.\n"},
      {"name taken", {"Taken", "B"}, naming.initRef(), false, 1,
       starting + "The specified name was already registered. : Taken\n"},
      {"name taken, forced", {"/Force", "Taken", "B"}, naming.initRef(), true, 0, starting},
      {"published and stopped", {"A", "B"}, naming.initRef(), true, 0, starting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {PELORUS_EXE, "/L:0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process run(argv, env({"ORBInitRef=" + c.initRef}));
    if (c.serves) {
      // Stopped once it runs: a stop during the (forced) binding still ends in order.
      ASSERT_TRUE(run.waitForOutput(starting)) << run.err();
      ASSERT_TRUE(waitBound(naming, controllerPath(c.args[c.args.size() - 2]), run)) << run.out();
      run.signal(SIGTERM);
    }
    ProcessResult r = run.wait();
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

}  // namespace
