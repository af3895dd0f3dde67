// pelorusctl when things go wrong: list with a gone and a frozen gateway, the hint of
// each staged failure, the call timeout, a hung naming service, and doctor over staged
// problems.
#include <nlohmann/json.hpp>

#include "client.h"
#include "tests/support/silent_peer.h"

#include <omniORB4/IIOP.h>
#include <omniORB4/omniIOR.h>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A gateway stopped with SIGSTOP: it keeps its socket, so the kernel still accepts
// connections to it, but nothing answers. Continued when the test ends, so it can stop.
struct Frozen {
  explicit Frozen(std::unique_ptr<Process> p) : process(std::move(p)) { process->signal(SIGSTOP); }
  ~Frozen() { process->signal(SIGCONT); }
  std::unique_ptr<Process> process;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

class Diagnostics : public Client {
 protected:
  // A gateway whose process was killed: its binding stays behind.
  void publishGone(const std::string& name) {
    auto gone = publish(name);
    ASSERT_TRUE(waitBound(leafPath(name), *gone));
    gone->signal(SIGKILL);
    gone->wait();
  }
  std::unique_ptr<Frozen> publishFrozen(const std::string& name) {
    auto p = publish(name);
    EXPECT_TRUE(waitBound(leafPath(name), *p));
    return std::make_unique<Frozen>(std::move(p));
  }
  // host:port of the first IIOP profile of what is bound under the name.
  std::string publishedAddressOf(const std::string& name) const {
    CORBA::Object_var obj = resolve(leafPath(name));
    omniIOR_var ior = obj->_PR_getobj()->_getIOR();
    for (CORBA::ULong i = 0; i < ior->iopProfiles().length(); ++i) {
      if (ior->iopProfiles()[i].tag != IOP::TAG_INTERNET_IOP) continue;
      IIOP::ProfileBody body;
      IIOP::unmarshalProfile(ior->iopProfiles()[i], body);
      return std::string(body.address.host.in()) + ":" + std::to_string(body.address.port);
    }
    return "";
  }
  std::string namingAt() const { return "127.0.0.1:" + std::to_string(naming.port()); }
  // Runs pelorusctl and how long it took.
  ProcessResult timed(std::vector<std::string> args, double& seconds) const {
    auto start = Clock::now();
    ProcessResult r = ctl(std::move(args));
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return r;
  }
};

TEST_F(Diagnostics, ListMarksEachGatewayWithinItsTimeout) {
  publishGone("Gone");
  auto frozen = publishFrozen("Frozen");
  const std::string host = computerName();

  // A frozen gateway costs one ping timeout, not a hang; the bound is generous.
  double took = 0;
  ProcessResult r = timed({"--json", "list", "--timeout", "1"}, took);
  ASSERT_EQ(r.exitCode, 1) << "a frozen and a stale one: " << r.err;
  EXPECT_LT(took, 10.0);
  nlohmann::json outcome = nlohmann::json::parse(r.out);
  EXPECT_EQ(outcome["error"]["code"], "NOT_ANSWERING");
  EXPECT_EQ(outcome["error"]["message"],
            "list: 2 of 3 controllers need attention (1 frozen, 1 stale)");
  nlohmann::json doc = outcome["result"];
  ASSERT_EQ(doc.size(), 3u) << r.out;
  struct Want {
    std::string name, state;
    bool latency;
  } wants[] = {{"Frozen", "frozen", false}, {"Gone", "stale", false}, {"Sim", "answers", true}};
  for (size_t i = 0; i < 3; ++i) {
    const nlohmann::json& e = doc[i];
    EXPECT_EQ(e["name"], wants[i].name);
    EXPECT_EQ(e["host"], host);
    EXPECT_EQ(e["path"], leafPath(wants[i].name));
    EXPECT_EQ(e["state"], wants[i].state) << wants[i].name;
    EXPECT_EQ(e["latency_ms"].is_number(), wants[i].latency) << wants[i].name;
    EXPECT_EQ(e["address"], publishedAddressOf(wants[i].name));
  }

  // Text: one aligned row per controller under a header; the filters pick rows.
  r = ctl({"list", "--no-ping"});
  std::vector<std::string> rows = lines(r.out);
  ASSERT_EQ(rows.size(), 4u) << r.out;
  EXPECT_EQ(rows[0].find("STATE"), rows[1].find("unchecked")) << r.out;
  EXPECT_EQ(rows[0].find("ADDRESS"), rows[3].find(publishedAddressOf("Sim"))) << r.out;
  EXPECT_EQ(rows[3].rfind(host + "/Sim ", 0), 0u) << r.out;

  struct Filter {
    std::vector<std::string> args;
    std::vector<std::string> names;
  } filters[] = {
      {{"--name", "S*"}, {"Sim"}},
      {{"--name", "[FG]*"}, {"Frozen", "Gone"}},
      {{host}, {"Frozen", "Gone", "Sim"}},
      {{"--host", host, "--name", "Gone"}, {"Gone"}},
      {{"--host", "no-such-host"}, {}},
      {{"no-such-host"}, {}},
  };
  for (const Filter& f : filters) {
    std::vector<std::string> args = {"--json", "list", "--no-ping"};
    args.insert(args.end(), f.args.begin(), f.args.end());
    ProcessResult listed = ctl(args);
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    std::vector<std::string> names;
    const nlohmann::json doc = nlohmann::json::parse(listed.out);
    for (const auto& e : doc["result"]) {
      names.push_back(e["name"]);
      EXPECT_EQ(e["state"], "unchecked");
    }
    EXPECT_EQ(names, f.names) << f.args.back();
  }
}

// Every failure shows what happened on the first line and one sentence of what to do
// on the second.
TEST_F(Diagnostics, EachFailureCarriesWhatToDo) {
  publishGone("Gone");
  auto frozen = publishFrozen("Frozen");
  auto unknown = std::make_unique<Process>(
      std::vector<std::string>{PELORUS_EXE, "/L:0", "Unknown", "No.Such.Provider"}, env());
  ASSERT_TRUE(waitBound(leafPath("Unknown"), *unknown));
  ASSERT_EQ(ctl({"disconnect", "Sim"}).exitCode, 0);
  const std::string host = computerName();
  const int nowhere = pelorus_test::NamingService::freePort();
  const std::string nowhereAt = "127.0.0.1:" + std::to_string(nowhere);

  struct Case {
    std::vector<std::string> args;
    std::string message, hint;
  } cases[] = {
      {{"names", "Sim", "robots"}, "robots: E_FAIL (0x80004005)",
       "If the controller is not connected, run `pelorusctl connect " + host + "/Sim` first."},
      {{"connect", "Unknown"}, "connect: E_FAIL (0x80004005)",
       "Check the gateway's ProgID, that its provider is registered with pelorus-regsvr and "
       "that its \"Enabled\" value in the registry is 0xFFFFFFFF."},
      {{"-ORBInitRef", "NameService=corbaname::" + nowhereAt, "get", "Sim", "name"},
       "the naming service at " + nowhereAt + " cannot be reached",
       "Is omniNames running at " + nowhereAt +
           "? Start it, or point -ORBInitRef NameService=corbaname::1.2@HOST:PORT at the right one."},
      {{"get", "Nobody", "name"}, "no controller published as " + host + "/Nobody",
       "Run `pelorusctl list` to see the published names; a gateway keeps its name only while "
       "it runs."},
      {{"get", "Gone", "name"}, "name: the gateway at " + publishedAddressOf("Gone") + " cannot be reached",
       host + "/Gone: nothing listens at " + publishedAddressOf("Gone") +
           " any more (Connection refused), so the name is stale: start the gateway again "
           "with /Force, or remove the name with `pelorusctl prune` (or `pelorus /UnregName "
           "Gone` on " + host + ")."},
      {{"--timeout", "1", "get", "Frozen", "name"}, "did not answer within 1 s",
       "Check that the gateway's process runs and is not stopped (a stopped process still "
       "accepts connections), or give a longer --timeout."},
  };
  for (const Case& c : cases) {
    ProcessResult r = ctl(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.message;
    std::vector<std::string> err = lines(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_EQ(err[0].rfind("pelorusctl: ", 0), 0u) << r.err;
    EXPECT_NE(err[0].find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(err[1], "hint: " + c.hint);
    EXPECT_EQ(r.out, "");
  }
  // No naming service configured at all.
  ProcessResult r = runProcess({PELORUSCTL_EXE, "get", "Sim", "name"}, env({"ORBInitRef"}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "pelorusctl: no naming service configured\nhint: Give -ORBInitRef "
            "NameService=corbaname::1.2@HOST:PORT before the command, or set the ORBInitRef "
            "variable.\n");
  EXPECT_EQ(stop(*unknown).exitCode, 0);
}

// A child the provider does not have, and a file gone from its folder: the code by name,
// and where the names that are there come from.
TEST_F(Diagnostics, ObjectErrorsNameTheirCodeAndWhereTheNamesAre) {
  const std::string host = computerName();
  ProcessResult r = ctl({"get", "Sim/robot/R9", "name"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "pelorusctl: getRobot R9: ERROR_NOT_FOUND (0x80070490)\nhint: `pelorusctl "
                   "names " + host + "/Sim robots` lists them.\n");
  r = ctl({"--json", "get", "Sim/robot/R9", "name"});
  EXPECT_EQ(nlohmann::json::parse(r.out)["error"]["code"], "ERROR_NOT_FOUND") << r.out;
}

// With nothing bound the listing still has its header, and says where it looked.
TEST_F(Diagnostics, AnEmptyListingSaysWhereItLooked) {
  pelorus_test::NamingService empty;
  ProcessResult r = runProcess({PELORUSCTL_EXE, "list"}, env({"ORBInitRef=" + empty.initRef()}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "CONTROLLER  STATE  ADDRESS  LATENCY\nno controllers bound at 127.0.0.1:" +
                       std::to_string(empty.port()) + "\n");
}

// A naming service that takes the connection and never answers costs list one timeout of
// its own, not the global one.
TEST_F(Diagnostics, AHungNamingServiceCostsListItsOwnTimeout) {
  pelorus_test::SilentPeer hung;
  double took = 0;
  ProcessResult r = timed({"-ORBInitRef", "NameService=corbaname::1.2@127.0.0.1:" +
                                              std::to_string(hung.port()),
                           "list", "--timeout", "1"},
                          took);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("did not answer within 1 s"), std::string::npos) << r.err;
  EXPECT_LT(took, 5.0) << "the global --timeout is 10 s";
}

// A frozen gateway makes a call fail with a timeout near --timeout instead of hanging.
TEST_F(Diagnostics, CallsGiveUpAfterTheirTimeout) {
  auto frozen = publishFrozen("Frozen");
  double took = 0;
  ProcessResult r = timed({"--timeout", "2", "get", "Frozen", "name"}, took);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("timed out"), std::string::npos) << r.err;
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 15.0);  // generous: far below the hang it replaces
}

TEST_F(Diagnostics, DoctorFindsNoProblemInAHealthyPlant) {
  ProcessResult r = ctl({"doctor"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("naming service: " + namingAt() + ", answers"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("no problems found"), std::string::npos) << r.out;
  nlohmann::json doc = nlohmann::json::parse(ctl({"--json", "doctor"}).out)["result"];
  EXPECT_EQ(doc["naming_service"]["address"], namingAt());
  ASSERT_EQ(doc["controllers"].size(), 1u);
  const nlohmann::json& sim = doc["controllers"][0];
  EXPECT_EQ(sim["state"], "answers");
  EXPECT_EQ(sim["reachable"], true);
  EXPECT_EQ(sim["tls"], false);
  EXPECT_EQ(sim["address"], publishedAddressOf("Sim"));
  EXPECT_TRUE(sim["code_sets"]["char"].is_string());
  EXPECT_TRUE(doc["code_sets"]["wchar"].is_string());
  EXPECT_TRUE(doc["problems"].empty());
}

TEST_F(Diagnostics, DoctorNamesEachStagedProblemAndItsSetting) {
  publishGone("Gone");
  pelorus_test::SilentPeer trap(pelorus_test::SilentPeer::kDropConnections);
  const std::string trapAt = "127.0.0.1:" + std::to_string(trap.port());
  auto far = publish("Far", {"-ORBendPoint", "giop:tcp:127.0.0.1:", "-ORBendPointPublish",
                             "giop:tcp:" + trapAt});
  ASSERT_TRUE(waitBound(leafPath("Far"), *far));
  const std::string host = computerName();

  ProcessResult r = ctl({"doctor"});
  EXPECT_EQ(r.exitCode, 1);
  const std::string gone = host + "/Gone: nothing listens at " + publishedAddressOf("Gone") +
                           " any more (Connection refused), so the name is stale: start the "
                           "gateway again with /Force, or remove the name with `pelorusctl "
                           "prune` (or `pelorus /UnregName Gone` on " + host + ").";
  const std::string unreachable = host + "/Far: the reference publishes " + trapAt +
                                  ", which cannot be reached from here (no answer within 1000 "
                                  "ms): set endPointPublish (see etc/omniORB.cfg) to an address "
                                  "clients reach, or open the firewall for it.";
  EXPECT_NE(r.out.find("\n- " + gone + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n- " + unreachable), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(host + "/Sim:"), std::string::npos) << r.out;
  // list: a connection that does not open proves nothing of the gateway: unreachable,
  // neither frozen nor stale.
  nlohmann::json listed =
      nlohmann::json::parse(ctl({"--json", "list", "--name", "Far"}).out)["result"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["state"], "unreachable");
  EXPECT_EQ(listed[0]["address"], trapAt);

  // The naming service down: the one problem there is, with the address it tried.
  const std::string nowhereAt = "127.0.0.1:" + std::to_string(pelorus_test::NamingService::freePort());
  r = ctl({"-ORBInitRef", "NameService=corbaname::" + nowhereAt, "--json", "doctor"});
  EXPECT_EQ(r.exitCode, 1);
  nlohmann::json outcome = nlohmann::json::parse(r.out);  // the failure, and the report
  EXPECT_EQ(outcome["ok"], false);
  EXPECT_EQ(outcome["error"]["code"], "PROBLEMS");
  const nlohmann::json& doc = outcome["result"];
  EXPECT_EQ(doc["naming_service"]["answers"], false);
  EXPECT_EQ(doc["naming_service"]["address"], nowhereAt);
  ASSERT_EQ(doc["problems"].size(), 1u) << r.out;
  EXPECT_NE(doc["problems"][0].get<std::string>().find("Is omniNames running at " + nowhereAt),
            std::string::npos)
      << r.out;
  EXPECT_EQ(stop(*far).exitCode, 0);
}

}  // namespace
}  // namespace e2e
