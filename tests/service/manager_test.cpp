// The service manager through pelorus-sc: records, start arguments, every reported
// state, controls, a service that dies, a program that is no service, and the rights
// that changing records needs. The service is a small one of the tests' own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <win/reg_key.h>
#include <win/registry.h>
#include <win/service.h>

#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged_tool.h"

namespace {

using pelorus_test::ProcessResult;
using pelorus_test::runProcess;

// Drives pelorus-sc as a child process against a small service program and checks the printed text
// and exit codes. The registry store and the service's record file both live in the fixture's
// temporary directory, so a record made by one call is there for the next and tests do not see
// each other's services. The service is steered by files beside its record: record.go lets a start
// finish, record.exit makes it stop with an error, and record.hold keeps a stop pending. Such a
// file has to be written before the step that depends on it.
class ServiceManager : public testing::Test {
 protected:
  void TearDown() override {
    // A service still running at the end is ended by its pid.
    ProcessResult r = sc({"query", name});
    auto at = r.out.find("PID               : ");
    // With no record the query prints no PID line, so there is nothing to end.
    if (at != std::string::npos) {
      // The label with its padding and colon is 20 characters long, so the number starts at offset
      // 20, and stoi stops at the line's end.
      pid_t pid = std::stoi(r.out.substr(at + 20));
      // A stopped service shows PID 0, and kill with 0 would signal the test's own process group.
      if (pid > 0) kill(pid, SIGKILL);
    }
  }

  std::vector<std::string> env() const {
    return {"PELORUS_REGISTRY=" + registry(), "TEST_SERVICE_RECORD=" + record()};
  }
  std::string registry() const { return dir.file("registry.db").string(); }
  std::string record() const { return dir.file("record").string(); }
  // Puts the tool's path ahead of the arguments and waits for it to finish; a start that must be
  // watched while it blocks needs a Process instead.
  ProcessResult sc(std::vector<std::string> args) const {
    args.insert(args.begin(), PELORUS_SC_EXE);
    return runProcess(std::move(args), env());
  }
  // Hands back the result unchecked, so a test can assert success or, on a second call, read the
  // error for a duplicate.
  ProcessResult created() const { return sc({"create", name, TEST_SERVICE, "--depend", "RPCSS"}); }
  // Polls the state until it is `state`; false if the hang guard runs out first.
  bool waitState(const std::string& state) const {
    auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < guard) {
      // This is a plain substring match, so `state` may span several lines; all of them must then
      // appear in one and the same query.
      if (sc({"query", name}).out.find(state) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  pelorus_test::TempDir dir{"pelorus-sc"};
  std::string name = "TestService";
};

TEST_F(ServiceManager, CreateWritesTheRecordAndDeleteRemovesIt) {
  ProcessResult r = sc({"create", name, TEST_SERVICE, "--display", "A Test", "--start", "auto",
                        "--depend", "RPCSS", "--depend", "Other"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(created().err, "pelorus-sc: TestService: the service already exists (1073)\n");

  // The record as pelorus-reg exports it.
  r = runProcess({PELORUS_REG_EXE, "query", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\TestService"},
                 env());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Each line is searched for on its own, so their order is free. The start type auto is stored as
  // 2, and the two dependencies share one value in the order given, shown with a literal backslash
  // and 0 between them.
  for (const std::string& line : std::vector<std::string>{"Type    REG_DWORD    0x10", "Start    REG_DWORD    0x2",
                           "ErrorControl    REG_DWORD    0x1",
                           std::string("ImagePath    REG_EXPAND_SZ    ") + TEST_SERVICE,
                           std::string("DisplayName    REG_SZ    A Test"),
                           std::string("DependOnService    REG_MULTI_SZ    RPCSS\\0Other")})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;

  EXPECT_EQ(sc({"delete", name}).exitCode, 0);
  for (const char* command : {"delete", "query", "start"})
    EXPECT_EQ(sc({command, name}).err, "pelorus-sc: TestService: the service does not exist (1060)\n");
  EXPECT_EQ(sc({"create", "a/b", TEST_SERVICE}).err,
            "pelorus-sc: a/b: the service name is not valid (123)\n");
}

TEST_F(ServiceManager, StartArgumentsReachTheServiceAndQueryShowsEachReport) {
  ASSERT_EQ(created().exitCode, 0);
  // The start waits while the service reports START_PENDING.
  pelorus_test::Process start({PELORUS_SC_EXE, "start", name, "A", "B C", "-x"}, env());
  // The service's main runs on its own thread: its first report comes when it comes.
  ASSERT_TRUE(waitState("2  START_PENDING\n    CONTROLS_ACCEPTED : 0x0  NONE\n"
                        "    WIN32_EXIT_CODE   : 0  (0x0)\n    SERVICE_EXIT_CODE : 0  (0x0)\n"
                        "    CHECKPOINT        : 0x3\n    WAIT_HINT         : 0x1388"));
  // The first line is the service's name, then one line per argument; "B C" stays whole. Reading
  // here relies on the wait above, as the file may be incomplete before checkpoint 3.
  EXPECT_EQ(pelorus_test::readFile(record()), "TestService\nA\nB C\n-x\n");
  // Starting, it accepts no stop.
  EXPECT_EQ(sc({"stop", name}).err,
            "pelorus-sc: TestService: the service cannot accept controls in its present state (1061)\n");
  // Without record.go the service stays in START_PENDING, so the start command must still be
  // blocked.
  EXPECT_TRUE(start.running());

  // Releases the service; written any earlier, it could reach RUNNING before the pending state was
  // checked.
  dir.write("record.go", "");
  ProcessResult r = start.wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("4  RUNNING"), std::string::npos) << r.out;
  r = sc({"control", name, "128"});
  EXPECT_NE(r.out.find("CHECKPOINT        : 0x7\n    WAIT_HINT         : 0x9"), std::string::npos) << r.out;
  // 0x5 is 0x1 for stop plus 0x4 for shutdown; pause, 0x2, is missing, which is why control 2 is
  // refused below.
  EXPECT_NE(r.out.find("CONTROLS_ACCEPTED : 0x5  STOP, SHUTDOWN"), std::string::npos) << r.out;
  // The control's answer names the process it reached.
  EXPECT_EQ(r.out.find("PID               : 0\n"), std::string::npos) << r.out;
  // The offset found in the control's answer also cuts the query's output, so the text ahead of
  // PID must be equally long in both.
  EXPECT_EQ(r.out.substr(r.out.find("PID")), sc({"query", name}).out.substr(r.out.find("PID")));
  EXPECT_EQ(sc({"control", name, "2"}).err,
            "pelorus-sc: TestService: the service does not accept this control (1052)\n");
  // Control codes end at 255, so 256 is refused as a parameter, not as an unaccepted control.
  EXPECT_EQ(sc({"control", name, "256"}).err,
            "pelorus-sc: TestService: a parameter is incorrect (87)\n");
  EXPECT_EQ(sc({"start", name}).err, "pelorus-sc: TestService: the service is already running (1056)\n");

  r = sc({"stop", name});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "TestService: STOP_PENDING\nTestService: STOPPED\n");
  r = sc({"query", name});
  EXPECT_NE(r.out.find("1  STOPPED"), std::string::npos);
  EXPECT_NE(r.out.find("PID               : 0\n"), std::string::npos);
  // Even interrogate, control 4, needs a running process.
  EXPECT_EQ(sc({"control", name, "4"}).err,
            "pelorus-sc: TestService: the service has not been started (1062)\n");
}

TEST_F(ServiceManager, AServiceThatDiesWithoutReportingShowsAsAbortedAndStartsAgain) {
  ASSERT_EQ(created().exitCode, 0);
  dir.write("record.go", "");
  ASSERT_EQ(sc({"start", name}).exitCode, 0);
  ASSERT_TRUE(waitState("4  RUNNING"));
  // The result is ignored because the service dies on this control; what counts is the state seen
  // afterwards.
  sc({"control", name, "129"});  // its last report was RUNNING
  ASSERT_TRUE(waitState("1  STOPPED\n    CONTROLS_ACCEPTED : 0x0  NONE\n"
                        "    WIN32_EXIT_CODE   : 1067  (0x42b)\n"));
  // record.go is still there, so this start runs through, and the 1067 left by the dead process
  // must give way to 0.
  ProcessResult r = sc({"start", name, "again"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(waitState("4  RUNNING\n    CONTROLS_ACCEPTED : 0x5  STOP, SHUTDOWN\n"
                        "    WIN32_EXIT_CODE   : 0  (0x0)\n"));
  EXPECT_EQ(sc({"stop", name}).exitCode, 0);
  // Its orderly stop is what shows now.
  EXPECT_NE(sc({"query", name}).out.find("WIN32_EXIT_CODE   : 0  (0x0)"), std::string::npos);
}

// A start that ends in STOPPED, or not in time, fails with the reason and where the
// service's messages are.
TEST_F(ServiceManager, AStartThatDoesNotReachRunningFails) {
  ASSERT_EQ(created().exitCode, 0);
  dir.write("record.exit", "");  // its main reports STOPPED with service error 7
  std::vector<std::string> vars = env();
  // Only this start gets the variable. The later one uses plain env(), so its hint names
  // journalctl instead of a file.
  vars.push_back("PELORUS_EVENTLOG=" + dir.file("events").string());
  ProcessResult r = runProcess({PELORUS_SC_EXE, "start", name}, vars);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("1  STOPPED"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "pelorus-sc: TestService: the service stopped with its own error 7 (1066)\n"
                   "hint: its messages are in the event log file " + dir.file("events").string() + "\n");
  // 1066 only says that the service gave its own code; the 7 is kept in the second field and
  // outlives the process.
  EXPECT_NE(sc({"query", name}).out.find("WIN32_EXIT_CODE   : 1066  (0x42a)\n"
                                         "    SERVICE_EXIT_CODE : 7  (0x7)\n"),
            std::string::npos);

  std::remove(dir.file("record.exit").c_str());
  // With neither record.exit nor record.go present the service hangs in START_PENDING until the
  // 0.2 s run out. With --json the error is looked for in the standard output. TearDown ends the
  // process left behind.
  r = sc({"--json", "start", "--timeout", "0.2", name});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("did not start within 0.2 s (still START_PENDING)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"code\": \"TIMEOUT\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("journalctl -t TestService"), std::string::npos) << r.out;
}

TEST_F(ServiceManager, StopGivesUpAfterItsTimeoutWithAClearMessage) {
  ASSERT_EQ(created().exitCode, 0);
  dir.write("record.go", "");
  dir.write("record.hold", "");
  ASSERT_EQ(sc({"start", name}).exitCode, 0);
  ASSERT_TRUE(waitState("4  RUNNING"));
  ProcessResult r = sc({"stop", name, "--timeout", "0.2"});
  EXPECT_EQ(r.exitCode, 1);
  // The missing STOPPED line shows that the command gave up while the stop was still pending.
  EXPECT_EQ(r.out, "TestService: STOP_PENDING\n");
  EXPECT_EQ(r.err, "pelorus-sc: TestService: did not stop within 0.2 s (still STOP_PENDING)\n");
}

TEST_F(ServiceManager, AProgramStartedAnyOtherWayIsNoService) {
  for (std::string channel : {"", "0,1", "3,4", "7"}) {
    std::vector<std::string> vars = env();
    vars.push_back(channel.empty() ? "PELORUS_SERVICE_CHANNEL" : "PELORUS_SERVICE_CHANNEL=" + channel);
    ProcessResult r = runProcess({TEST_SERVICE}, vars);
    EXPECT_EQ(r.out, "dispatcher: 1063\n") << channel;
  }
  // Nor does the manager wait for a program that ends without taking its start.
  ASSERT_EQ(sc({"create", "Other", "/bin/true"}).exitCode, 0);
  EXPECT_NE(sc({"start", "Other"}).err.find("(1067)"), std::string::npos);
  // Creating a record accepts a relative path; it is the start that refuses it, with 193.
  EXPECT_EQ(sc({"create", "Rel", "relative/path"}).exitCode, 0);
  EXPECT_NE(sc({"start", "Rel"}).err.find("(193)"), std::string::npos);
}

TEST_F(ServiceManager, ChangingRecordsNeedsAStoreThatMayBeWritten) {
  ASSERT_EQ(created().exitCode, 0);
  // Readable by everyone, writable by its owner only.
  chmod(dir.path().c_str(), 0755);
  chmod(registry().c_str(), 0644);
  // A non-root owner could still write under 0644 and 0755, so the owner's write bits go too. The
  // directory needs this as well, or files could be created or replaced in it.
  if (geteuid() != 0) {
    chmod(registry().c_str(), 0444);
    chmod(dir.path().c_str(), 0555);
  }
  UnprivilegedTool other(PELORUS_SC_EXE);
  if (!other.unavailable.empty()) GTEST_SKIP() << other.unavailable;
  EXPECT_EQ(other.run({"create", "Second", TEST_SERVICE}, env()).err,
            "pelorus-sc: Second: access is denied (5)\n");
  EXPECT_EQ(other.run({"delete", name}, env()).err,
            "pelorus-sc: TestService: access is denied (5)\n");
  // Write access has to return before the owner's delete, whose success also shows that the
  // refused one left the record in place.
  chmod(dir.path().c_str(), 0700);
  chmod(registry().c_str(), 0600);
  EXPECT_EQ(sc({"delete", name}).exitCode, 0);
}

}  // namespace
