// PublicationServer in this process against a private omniNames: the refusals of start,
// stop and unregisterName, a whole run from start to stop, and a refused binding. The
// naming service is looked at with nameclt, since the ORB of this process is the
// server's own.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "publication/publication_server.h"
#include "tests/support/naming_service.h"
#include "tests/support/process_runner.h"

namespace {

std::mutex logMutex;
std::vector<std::string> logged;
std::atomic<int> stopRequests{0};
std::atomic<int> publishedReports{0};
int argc = 0;
char* argv[20] = {};
std::vector<std::string> argStore;

// The host the servers of these tests run in: it records what they log and ask for.
struct FakeHost : PublicationHost {
  void log(const char* format, const char* arg) override {
    char text[1024];
    std::snprintf(text, sizeof text, format, arg ? arg : "");
    std::lock_guard lock(logMutex);
    logged.push_back(text);
  }
  void requestStop() override { ++stopRequests; }
  void published() override { ++publishedReports; }
} host;

// A run of name and progId with the test's argument table.
PublicationRequest run(const char* name, const char* progId, int force) {
  return {name, progId, force != 0, argc, argv};
}

using pelorus_test::controllerPath;
using pelorus_test::NamingService;
using pelorus_test::ProcessResult;
using pelorus_test::runProcess;

class Publication : public testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(logMutex);
    logged.clear();
    stopRequests = 0;
    publishedReports = 0;
  }
  static std::vector<std::string> messages() {
    std::lock_guard lock(logMutex);
    return logged;
  }
  // The argument table of a run: program path and ORB options, as the host gives it.
  static void useNamingService(const NamingService& ns) {
    argStore = {"publication_tests", "-ORBInitRef", ns.initRef()};
    argc = static_cast<int>(argStore.size());
    for (int i = 0; i < argc; ++i) argv[i] = argStore[i].data();
    argv[argc] = nullptr;
    // The removal's own ORB takes no arguments: it finds the service this way.
    setenv("ORBInitRef", ns.initRef().c_str(), 1);
  }
  static ProcessResult nameclt(const NamingService& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"nameclt", "-ORBInitRef", ns.initRef()});
    return runProcess(args);
  }
  template <class Ready>
  static bool waitFor(Ready ready) {
    for (int i = 0; i < 6000; ++i) {  // a hang guard, not a speed check
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(Publication, StartRefusesBadArgumentsBeforeAnythingRuns) {
  const std::string longest(255, 'n'), tooLong(256, 'n');
  struct Case {
    const char* name;
    const char* progId;
    HRESULT hr;
    std::vector<std::string> log;
  } cases[] = {
      {nullptr, "P", E_FAIL, {}},
      {"A", nullptr, E_FAIL, {}},
      {"a/b", "P", E_INVALIDARG, {"Invalid name : a/b"}},
      {tooLong.c_str(), "P", E_INVALIDARG, {}},
      {"A", tooLong.c_str(), E_INVALIDARG, {}},
  };
  for (const Case& c : cases) {
    SetUp();
    PublicationServer server(host);
    EXPECT_EQ(server.start(run(c.name, c.progId, 0)), c.hr);
    EXPECT_EQ(messages(), c.log);
    EXPECT_FALSE(server.isRunning());
    EXPECT_EQ(server.stop(), E_FAIL);
  }
  EXPECT_EQ(stopRequests, 0);
}

TEST_F(Publication, NameChecksAndRemovalRefusals) {
  PublicationServer server(host);
  EXPECT_EQ(server.checkName("cell.1"), S_OK);
  EXPECT_EQ(server.unregisterName(nullptr), E_INVALIDARG);
  EXPECT_EQ(messages(), std::vector<std::string>{});
  EXPECT_EQ(server.unregisterName("a/b"), E_INVALIDARG);
  EXPECT_EQ(messages(), std::vector<std::string>{"Invalid name : a/b"});
}

TEST_F(Publication, RunPublishesServesAndRemovesTheName) {
  NamingService ns;
  useNamingService(ns);
  const std::string name(255, 'n');  // the longest name that fits
  {
    PublicationServer server(host);
    ASSERT_EQ(server.start(run(name.c_str(), "Pelorus.Simulator", 0)), S_OK);
    ASSERT_TRUE(waitFor([&] { return server.isRunning() || stopRequests > 0; }));
    ASSERT_TRUE(server.isRunning()) << testing::PrintToString(messages());
    // Reported ready only once the name is bound and the controller serves.
    ASSERT_TRUE(waitFor([] { return publishedReports > 0; }));
    EXPECT_EQ(server.start(run("B", "P", 0)), E_FAIL);
    EXPECT_EQ(nameclt(ns, {"resolve", controllerPath(name)}).exitCode, 0);

    EXPECT_EQ(server.stop(), S_OK);
    EXPECT_FALSE(server.isRunning());
    EXPECT_EQ(stopRequests, 1);
    EXPECT_EQ(publishedReports, 1);
    EXPECT_NE(nameclt(ns, {"resolve", controllerPath(name)}).exitCode, 0);
    EXPECT_FALSE(server.runFailed());
    EXPECT_EQ(server.stop(), E_FAIL);
  }
  EXPECT_EQ(messages(), std::vector<std::string>{});
  ProcessResult contexts = nameclt(ns, {"list", "kel.kel"});
  EXPECT_NE(contexts.out.find(".Server"), std::string::npos) << contexts.out;
}

TEST_F(Publication, TakenNameIsRefusedUnlessForced) {
  NamingService ns;
  useNamingService(ns);
  ASSERT_EQ(nameclt(ns, {"bind_new_context", "kel.kel"}).exitCode, 0);
  const std::string serverContext = controllerPath("").substr(0, controllerPath("").rfind('/'));
  ASSERT_EQ(nameclt(ns, {"bind_new_context", serverContext}).exitCode, 0);
  ASSERT_EQ(nameclt(ns, {"bind_new_context", controllerPath("Taken")}).exitCode, 0);
  {
    PublicationServer server(host);
    ASSERT_EQ(server.start(run("Taken", "Pelorus.Simulator", 0)), S_OK);
    ASSERT_TRUE(waitFor([] { return stopRequests > 0; }));
    EXPECT_EQ(server.stop(), E_FAIL);
    EXPECT_TRUE(server.runFailed());
  }  // the destructor waits for the ORB thread to end
  EXPECT_EQ(publishedReports, 0);
  EXPECT_EQ(messages(),
            std::vector<std::string>{"The specified name was already registered. : Taken"});
  // The binding that was there (a context) stays.
  EXPECT_EQ(nameclt(ns, {"list", controllerPath("Taken")}).exitCode, 0);

  SetUp();
  PublicationServer forced(host);
  ASSERT_EQ(forced.start(run("Taken", "Pelorus.Simulator", 1)), S_OK);
  ASSERT_TRUE(waitFor([&] { return forced.isRunning() || stopRequests > 0; }));
  EXPECT_TRUE(forced.isRunning()) << testing::PrintToString(messages());
  EXPECT_NE(nameclt(ns, {"list", controllerPath("Taken")}).exitCode, 0);  // now an object
  EXPECT_EQ(forced.stop(), S_OK);
  EXPECT_FALSE(forced.runFailed());
  EXPECT_EQ(messages(), std::vector<std::string>{});
}

}  // namespace
