// pelorus as a service through pelorus-sc, with a naming service of the test's own: the
// start publishes, the stop reports STOP_PENDING at once and STOPPED once the name is
// gone, controls, invalid start arguments, and the registration actions around it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/naming_service.h"
#include "tests/support/process_runner.h"
#include "tests/support/silent_peer.h"
#include "tests/support/temp_dir.h"

namespace {

using pelorus_test::Process;
using pelorus_test::ProcessResult;
using pelorus_test::runProcess;

using pelorus_test::controllerPath;

template <class Ready>
bool waitUntil(Ready ready) {
  auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < guard) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class PelorusService : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run({PELORUS_REGSVR_EXE, PELORUS_SIMULATOR_LIB}).exitCode, 0);
    ProcessResult r = run({PELORUS_EXE, "/Service"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }
  void TearDown() override {
    ProcessResult r = sc({"query", "Pelorus"});
    auto at = r.out.find("PID               : ");
    if (at != std::string::npos)
      if (pid_t pid = std::stoi(r.out.substr(at + 20)); pid > 0) kill(pid, SIGKILL);
  }
  // The service inherits this environment from pelorus-sc: boxes go to the recorder.
  std::vector<std::string> env() const {
    return {"PELORUS_REGISTRY=" + dir.file("registry.db").string(), "ORBInitRef=" + naming.initRef(),
            "PELORUS_MESSAGEBOX=" BOX_RECORDER, "BOX_RECORD=" + boxFile(), "PELORUS_EVENTLOG",
            "OMNIORB_CONFIG"};
  }
  std::string boxFile() const { return dir.file("boxes").string(); }
  ProcessResult run(std::vector<std::string> argv) const { return runProcess(std::move(argv), env()); }
  ProcessResult sc(std::vector<std::string> args) const {
    args.insert(args.begin(), PELORUS_SC_EXE);
    return run(std::move(args));
  }
  bool bound(const std::string& name) const {
    return runProcess({"nameclt", "-ORBInitRef", naming.initRef(), "resolve", controllerPath(name)})
               .exitCode == 0;
  }
  bool waitState(const std::string& state) const {
    return waitUntil([&] { return sc({"query", "Pelorus"}).out.find(state) != std::string::npos; });
  }
  // The texts of the boxes shown so far, without the hint each carries.
  std::vector<std::string> boxes() const {
    std::string record = pelorus_test::readFile(boxFile());
    std::vector<std::string> fields, texts;
    for (std::size_t at = 0; at < record.size();) {
      std::size_t end = record.find('\0', at);
      fields.push_back(record.substr(at, end - at));
      at = end + 1;
    }
    for (std::size_t i = 2; i < fields.size(); i += 3)
      texts.push_back(fields[i].substr(0, fields[i].find("\r\n")));
    return texts;
  }

  pelorus_test::TempDir dir{"pelorus-svc"};
  pelorus_test::NamingService naming;
};

TEST_F(PelorusService, StartPublishesAndStopEndsInOrder) {
  ProcessResult r = sc({"start", "Pelorus", "cell1", "Pelorus.Simulator"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_TRUE(waitUntil([&] { return bound("cell1"); })) << sc({"query", "Pelorus"}).out;
  EXPECT_TRUE(waitState("4  RUNNING"));

  // Pause and continue are not accepted, interrogate changes nothing; none logs.
  EXPECT_NE(sc({"control", "Pelorus", "2"}).err.find("(1052)"), std::string::npos);
  EXPECT_NE(sc({"control", "Pelorus", "3"}).err.find("(1052)"), std::string::npos);
  EXPECT_NE(sc({"control", "Pelorus", "4"}).out.find("4  RUNNING"), std::string::npos);
  EXPECT_EQ(boxes(), (std::vector<std::string>{"Service starting..."}));
  EXPECT_NE(sc({"control", "Pelorus", "200"}).out.find("4  RUNNING"), std::string::npos);
  EXPECT_EQ(boxes(), (std::vector<std::string>{"Service starting...", "Bad service request."}));

  r = sc({"stop", "Pelorus"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Pelorus: STOP_PENDING\nPelorus: STOPPED\n");
  EXPECT_FALSE(bound("cell1"));  // STOPPED came after the name was removed
}

TEST_F(PelorusService, OneOrThreeStartArgumentsAreInvalid) {
  for (std::vector<std::string> args : {std::vector<std::string>{"A"},
                                        std::vector<std::string>{"A", "B", "C"}}) {
    std::remove(boxFile().c_str());
    args.insert(args.begin(), {"start", "Pelorus"});
    ProcessResult r = sc(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("the service stopped with its own error 1 (1066)"), std::string::npos) << r.err;
    ASSERT_TRUE(waitUntil([&] { return boxes().size() == 2; })) << boxes().size();
    EXPECT_EQ(boxes(), (std::vector<std::string>{"Invalid arguments.", "Service stopped."}));
    EXPECT_TRUE(waitState("1  STOPPED"));
  }
}

// A run that fails as a service says so: the start fails with the reason, the stop
// report carries the run's status, and with nobody to answer a box the log goes to the
// event log, where the start says it is.
TEST_F(PelorusService, AFailedRunIsReportedAndLoggedToTheEventLog) {
  Process holder({PELORUS_EXE, "/L:0", "taken", "Pelorus.Simulator"}, env());
  ASSERT_TRUE(waitUntil([&] { return bound("taken"); })) << holder.out() << holder.err();
  // A loopback port held and not listened on: every connection to it is refused, and
  // no other test's naming service can take it meanwhile.
  int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string nobody = "ORBInitRef=NameService=corbaname::1.2@127.0.0.1:" +
                             std::to_string(ntohs(address.sin_port));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string logged;
  };
  const Case cases[] = {
      {"name taken", {"taken", "Pelorus.Simulator"}, {},
       "The specified name was already registered. : taken"},
      {"naming service down", {"cell6", "Pelorus.Simulator"}, {nobody}, "Caught exception."},
      {"too few arguments", {"cell7"}, {}, "Invalid arguments."},
  };
  const std::string events = dir.file("events").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(events.c_str());
    std::vector<std::string> vars = env();
    vars.insert(vars.end(), {"PELORUS_MESSAGEBOX", "PELORUS_EVENTLOG=" + events});
    vars.insert(vars.end(), c.env.begin(), c.env.end());
    std::vector<std::string> argv{PELORUS_SC_EXE, "start", "Pelorus"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult r = runProcess(argv, vars);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "pelorus-sc: Pelorus: the service stopped with its own error 1 (1066)\n"
                     "hint: its messages are in the event log file " + events + "\n");
    // (As it stops the process may still answer, with the controls of its last report.)
    EXPECT_NE(r.out.find("1  STOPPED\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    WIN32_EXIT_CODE   : 1066  (0x42a)\n    SERVICE_EXIT_CODE : 1  (0x1)\n"),
              std::string::npos) << r.out;
    EXPECT_NE(sc({"query", "Pelorus"}).out.find("WIN32_EXIT_CODE   : 1066"), std::string::npos);
    ASSERT_TRUE(waitUntil([&] {
      return pelorus_test::readFile(events).find("Service stopped.") != std::string::npos;
    }));
    std::string log = pelorus_test::readFile(events);
    EXPECT_NE(log.find("Pelorus[" ), std::string::npos) << log;
    EXPECT_NE(log.find(": " + c.logged + "\n"), std::string::npos) << log;
  }
  close(held);
  EXPECT_TRUE(boxes().empty());
  holder.signal(SIGTERM);
  EXPECT_EQ(holder.wait().exitCode, 0);
}

TEST_F(PelorusService, RegistrationActionsDecideTheNextRunsMode) {
  // Started from a shell after "/Service", the program runs in process mode.
  Process shell({PELORUS_EXE, "/L:0", "cell2", "Pelorus.Simulator"}, env());
  ASSERT_TRUE(waitUntil([&] { return bound("cell2"); })) << shell.out() << shell.err();
  shell.signal(SIGTERM);
  EXPECT_EQ(shell.wait().out, "Service starting...\n");

  // "/Service" again removes and recreates the service.
  ASSERT_EQ(run({PELORUS_EXE, "/Service"}).exitCode, 0);
  EXPECT_NE(sc({"query", "Pelorus"}).out.find("1  STOPPED"), std::string::npos);

  // "/RegServer" removes it and the service mode with it.
  ASSERT_EQ(run({PELORUS_EXE, "/RegServer"}).exitCode, 0);
  EXPECT_NE(sc({"query", "Pelorus"}).err.find("(1060)"), std::string::npos);
  Process next({PELORUS_EXE, "/L:0", "cell3", "Pelorus.Simulator"}, env());
  ASSERT_TRUE(waitUntil([&] { return bound("cell3"); })) << next.out() << next.err();
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait().exitCode, 0);
}

// A stop the run cannot follow (its naming service takes the connection and never
// answers) is bounded for a service too: the process ends and the service is stopped.
TEST_F(PelorusService, AStopTheRunCannotFollowIsBounded) {
  pelorus_test::SilentPeer peer;
  std::vector<std::string> silent = env();
  silent.insert(silent.end(),
                {peer.initRef(), "PELORUS_NAMING_TIMEOUT_MS=0", "PELORUS_STOP_TIMEOUT_MS=300"});
  // Its publication never ends, so the start gives up waiting and the service is still
  // starting; a stop reaches it all the same.
  ProcessResult r = runProcess(
      {PELORUS_SC_EXE, "start", "--timeout", "0.3", "Pelorus", "cell4", "Pelorus.Simulator"}, silent);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("did not start within 0.3 s (still START_PENDING)"), std::string::npos) << r.err;
  ASSERT_TRUE(waitUntil([&] { return peer.connected(); }));

  r = sc({"stop", "Pelorus", "--timeout", "30"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(waitState("1  STOPPED"));
  // The deadline ended the process before it could report its stop.
  EXPECT_NE(sc({"query", "Pelorus"}).out.find("WIN32_EXIT_CODE   : 1067"), std::string::npos);
}

}  // namespace
