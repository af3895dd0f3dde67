// The ways a run ends with the real gateway: a stop that the ORB thread cannot follow is
// still bounded, a box waiting on the terminal is answered by the stop, and a name lost
// with the naming service's data is bound again.
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "gateway.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/silent_peer.h"

namespace e2e {
namespace {


using pelorus_test::SilentPeer;
using Stop = Gateway;

TEST_F(Stop, ANamingServiceThatNeverAnswersCannotHoldTheStop) {
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::vector<int> signals;
    int exitCode;
    std::string lastLine;
  };
  const Case cases[] = {
      // The ORB thread waits for ever; the stop's limit ends the process.
      {"limit",
       {"PELORUS_NAMING_TIMEOUT_MS=0", "PELORUS_STOP_TIMEOUT_MS=300"},
       {SIGTERM},
       5,
       "The stop did not end in 300 ms: ending the process.\n"},
      // No limit, but a second signal always ends it (another kind: two pending SIGTERMs
      // would merge into one).
      {"second signal",
       {"PELORUS_NAMING_TIMEOUT_MS=0", "PELORUS_STOP_TIMEOUT_MS=0"},
       {SIGTERM, SIGINT},
       5,
       "A second stop request: ending the process.\n"},
      // The naming calls' own timeout lets the stop end in order; the run never
      // published, so it ends as a failed one.
      {"call timeout",
       {"PELORUS_NAMING_TIMEOUT_MS=300", "PELORUS_STOP_TIMEOUT_MS=60000"},
       {SIGTERM},
       1,
       "Caught exception.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SilentPeer peer;
    ASSERT_NE(peer.port(), 0);
    std::vector<std::string> vars = c.env;
    vars.push_back(peer.initRef());
    auto p = publish("A", {}, vars);
    ASSERT_TRUE(waitUntil([&] { return peer.connected() || !p->running(); }));
    ASSERT_TRUE(p->running()) << p->out();
    for (int sig : c.signals) p->signal(sig);
    ProcessResult r = p->wait();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.out, kStarting + c.lastLine);
  }
}

TEST_F(Stop, AStopAnswersABoxWaitingOnTheTerminal) {
  pelorus_test::PseudoTerminal terminal;
  ASSERT_TRUE(terminal.ok());
  // The default log mode: the first message is a box on the terminal, nobody answers.
  Process p({PELORUS_EXE, "A", "Pelorus.Simulator"},
            pelorus_test::ProcessOptions(env({"PELORUS_STOP_TIMEOUT_MS=60000"}))
                .onTerminal(terminal.device()));
  ASSERT_TRUE(waitUntil(
      [&] { return !p.running() || terminal.peek().find("[C]ancel? ") != std::string::npos; }));
  ASSERT_TRUE(p.running());
  p.signal(SIGTERM);
  ProcessResult r = p.wait();
  EXPECT_FALSE(r.timedOut);
  // Ended in order, not by the stop's limit nor as a failed run.
  EXPECT_EQ(r.exitCode, 0) << terminal.screen() << r.out << r.err;
  EXPECT_FALSE(bound(leafPath("A"))) << terminal.screen() << r.out;
}

TEST_F(Stop, ANameLostWithTheNamingServicesDataIsBoundAgain) {
  auto p = publish("A", {}, {"PELORUS_REBIND_SECONDS=1"});
  ASSERT_TRUE(waitBound(leafPath("A"), *p)) << p->out();
  ASSERT_TRUE(naming.restartEmpty());
  // The client's connection to the old naming service fails once before it reconnects.
  auto boundNow = [&] {
    try {
      return bound(leafPath("A"));
    } catch (const CORBA::SystemException&) {
      return false;
    }
  };
  ASSERT_TRUE(waitUntil([&] { return boundNow() || !p->running(); }));
  ASSERT_TRUE(boundNow()) << p->out();
  EXPECT_EQ(ctl({"connect", "A"}).exitCode, 0);
  ProcessResult r = stop(*p);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kStarting + "The name was registered again. : A\n");
  EXPECT_FALSE(bound(leafPath("A")));
}

// The "Max open files" soft and hard values of a process.
std::pair<std::string, std::string> openFileLimits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(sizeof "Max open files" - 1));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST_F(Stop, TheRunTakesAllTheDescriptorsItMay) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  // The run starts with a low soft limit, inherited from here.
  rlimit low = own;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto p = publish("A");
  setrlimit(RLIMIT_NOFILE, &own);
  ASSERT_TRUE(waitBound(leafPath("A"), *p)) << p->out();
  auto [soft, hard] = openFileLimits(p->pid());
  EXPECT_FALSE(hard.empty());
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(stop(*p).exitCode, 0);
}

}  // namespace
}  // namespace e2e
