// A site's naming service bound as a context under a plant's: the site's root context
// is bound in the plant's root as SITE.Site, so every path of the site is reachable as
// SITE.Site/PATH through the plant, and a client or gateway that takes
// corbaname::1.2@PLANT:PORT#SITE.Site as its naming service works on the site itself.
// From the plant's root, pelorusctl walks every site: a gateway in each staged state is
// named by its state, a dead site is reported, and only a proven stale name is pruned.
#include <KelProv.hh>
#include <nlohmann/json.hpp>

#include <map>

#include "tests/e2e/gateway.h"

namespace e2e {
namespace {

class Federation : public Gateway {
 protected:
  // The site (the fixture's own naming service) bound under the plant, as an operator
  // does it with nameclt.
  void SetUp() override {
    Gateway::SetUp();
    if (HasFatalFailure()) return;
    ProcessResult r = runProcess({"nameclt", "-advanced", "-ORBInitRef", plant.initRef(),
                                  "bind_context", "site1.Site",
                                  "corbaloc::1.2@127.0.0.1:" + std::to_string(naming.port()) +
                                      "/NameService"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }

  // Binds SITE.Site in the plant to the naming service at port, without asking it (it
  // may be down).
  void bindSite(const std::string& site, int port) const {
    CORBA::Object_var obj = clientOrb()->string_to_object(
        ("corbaloc::1.2@127.0.0.1:" + std::to_string(port) + "/NameService").c_str());
    CosNaming::NamingContext_var context = CosNaming::NamingContext::_unchecked_narrow(obj);
    CosNaming::NamingContextExt_var root = plantRoot();
    CosNaming::Name_var name = root->to_name((site + ".Site").c_str());
    root->bind_context(name, context);
  }
  // pelorusctl with the plant's root as its naming service.
  ProcessResult ctlAtPlant(std::vector<std::string> args) const {
    args.insert(args.begin(), PELORUSCTL_EXE);
    return runProcess(std::move(args), env({"ORBInitRef=" + plant.initRef()}));
  }

  // The site as seen through the plant: the value of ORBInitRef for a client or gateway.
  std::string siteThroughPlant() const {
    return "ORBInitRef=NameService=" + plant.url() + "#site1.Site";
  }
  ProcessResult ctlThroughPlant(std::vector<std::string> args) const {
    args.insert(args.begin(), PELORUSCTL_EXE);
    return runProcess(std::move(args), env({siteThroughPlant()}));
  }

  CosNaming::NamingContextExt_ptr plantRoot() const {
    CORBA::Object_var obj = clientOrb()->string_to_object(
        ("corbaloc::1.2@127.0.0.1:" + std::to_string(plant.port()) + "/NameService").c_str());
    return CosNaming::NamingContextExt::_narrow(obj);
  }

  pelorus_test::NamingService plant;
};

// A gateway publishing to its site's naming service is found, listed and called through
// the plant's.
TEST_F(Federation, GatewayOfASiteIsReachedThroughThePlant) {
  auto gateway = publish("Sim");
  ASSERT_TRUE(waitBound(leafPath("Sim"), *gateway)) << gateway->out();

  CosNaming::NamingContextExt_var root = plantRoot();
  CORBA::Object_var obj = root->resolve_str(("site1.Site/" + leafPath("Sim")).c_str());
  KelProv::Controller_var controller = KelProv::Controller::_narrow(obj);
  ASSERT_FALSE(CORBA::is_nil(controller));
  EXPECT_FALSE(controller->_non_existent());
  EXPECT_TRUE(controller->_is_equivalent(CORBA::Object_var(resolve(leafPath("Sim")))));

  ProcessResult r = ctlThroughPlant({"--json", "list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  nlohmann::json doc = nlohmann::json::parse(r.out)["result"];
  ASSERT_EQ(doc.size(), 1u) << r.out;
  EXPECT_EQ(doc[0]["name"], "Sim");
  EXPECT_EQ(doc[0]["host"], computerName());
  EXPECT_EQ(doc[0]["path"], leafPath("Sim"));

  r = ctlThroughPlant({"connect", "Sim"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = ctlThroughPlant({"set", "Sim", "id", "bstr:site 1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ctl({"get", "Sim", "id"}).out, "bstr:site 1\n");  // the site's own view

  EXPECT_EQ(stop(*gateway).exitCode, 0);
  EXPECT_FALSE(bound(leafPath("Sim")));
}

// A gateway given the site through the plant binds in the site's own naming service
// (the plant holds only the site's context), and its stop removes the name there.
TEST_F(Federation, GatewayGivenTheSiteThroughThePlantBindsInTheSite) {
  auto gateway = publish("Via", {}, {siteThroughPlant()});
  ASSERT_TRUE(waitBound(leafPath("Via"), *gateway)) << gateway->out();

  CosNaming::NamingContextExt_var root = plantRoot();
  CosNaming::BindingList_var bindings;
  CosNaming::BindingIterator_var rest;
  root->list(10, bindings.out(), rest.out());
  ASSERT_EQ(bindings->length(), 1u);  // the plant holds the site, nothing else
  EXPECT_STREQ(bindings[0].binding_name[0].id, "site1");

  EXPECT_EQ(stop(*gateway).exitCode, 0);
  EXPECT_FALSE(bound(leafPath("Via")));
}

// A gateway stopped with SIGSTOP, continued when the test ends so that it can stop.
struct Frozen {
  explicit Frozen(std::unique_ptr<Process> p) : process(std::move(p)) { process->signal(SIGSTOP); }
  ~Frozen() { process->signal(SIGCONT); }
  std::unique_ptr<Process> process;
};

// For a TLS gateway under AddressSanitizer: the full unwinder, so that the suppression of
// the TLS transport's own small leak (tests/lsan.supp) sees its frames.
std::string fullUnwinding() {
  const char* options = std::getenv("ASAN_OPTIONS");
  return "ASAN_OPTIONS=" + std::string(options ? options + std::string(":") : "") +
         "fast_unwind_on_malloc=0";
}

class StagedPlant : public Federation {
 protected:
  void SetUp() override {
    Federation::SetUp();
    if (HasFatalFailure()) return;
    bindSite("site2", site2.port());
    bindSite("site3", pelorus_test::NamingService::freePort());  // nothing answers there
  }
  std::vector<std::string> inSite2(std::vector<std::string> more = {}) const {
    more.insert(more.begin(), "ORBInitRef=" + site2.initRef());
    return more;
  }
  // A key and a self-signed certificate in one file, and a configuration for a gateway
  // that speaks only TLS.
  std::string tlsConfig() const {
    ProcessResult r = runProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                                  dir.file("gw.key").string(), "-out", dir.file("gw.crt").string(),
                                  "-days", "2", "-subj", "/CN=gw"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    dir.write("gw.pem", dir.read("gw.key") + dir.read("gw.crt"));
    return dir
        .write("gw.cfg", "endPoint = giop:ssl:127.0.0.1:0\nserverTransportRule = * ssl\n"
                         "sslCAFile = " + dir.file("gw.crt").string() + "\nsslKeyFile = " +
                         dir.file("gw.pem").string() + "\n")
        .string();
  }

  pelorus_test::NamingService site2;
};

// site1: Live answers, Gone was killed, Split publishes a dead address before its own, Old
// speaks GIOP 1.0; site2: Frozen is stopped, Tls speaks only TLS; site3 is down.
TEST_F(StagedPlant, ListDoctorAndPruneNameEveryStateFromTheRoot) {
  const std::string host = computerName();
  const int port = pelorus_test::NamingService::freePort();
  const int dead = pelorus_test::NamingService::freePort();
  auto live = publish("Live");
  auto gone = publish("Gone");
  auto split = publish("Split", {"-ORBendPoint", "giop:tcp:127.0.0.1:" + std::to_string(port),
                                 "-ORBendPointPublish",
                                 "giop:tcp:127.0.0.1:" + std::to_string(dead) +
                                     ",giop:tcp:127.0.0.1:" + std::to_string(port)});
  auto old = publish("Old", {"-ORBmaxGIOPVersion", "1.0"});
  auto frozen = publish("Frozen", {}, inSite2());
  auto tls = publish("Tls", {}, inSite2({"OMNIORB_CONFIG=" + tlsConfig(), fullUnwinding()}));
  for (auto [name, p] : std::map<std::string, Process*>{
           {"Live", live.get()}, {"Gone", gone.get()}, {"Split", split.get()}, {"Old", old.get()}})
    ASSERT_TRUE(waitBound(leafPath(name), *p)) << name << p->out() << p->err();
  CosNaming::NamingContextExt_var root = plantRoot();
  for (auto [name, p] : std::map<std::string, Process*>{{"Frozen", frozen.get()}, {"Tls", tls.get()}})
    ASSERT_TRUE(waitUntil([&] {
      try {
        CORBA::Object_var obj = root->resolve_str(("site2.Site/" + leafPath(name)).c_str());
        return true;
      } catch (const CosNaming::NamingContext::NotFound&) {
        return !p->running();
      }
    }) && p->running()) << name << p->out() << p->err();
  gone->signal(SIGKILL);
  gone->wait();
  Frozen stopped(std::move(frozen));

  const std::map<std::string, std::pair<std::string, std::string>> expected = {
      {"Live", {"site1", "answers"}},       {"Gone", {"site1", "stale"}},
      {"Split", {"site1", "address-dead"}}, {"Old", {"site1", "giop-1.0"}},
      {"Frozen", {"site2", "frozen"}},      {"Tls", {"site2", "tls-refused"}}};
  auto states = [](const nlohmann::json& rows) {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const nlohmann::json& row : rows) out[row["name"]] = {row["site"], row["state"]};
    return out;
  };

  ProcessResult r = ctlAtPlant({"--json", "list", "--timeout", "2"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  nlohmann::json doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(states(doc["result"]), expected) << r.out;
  EXPECT_EQ(doc["error"]["code"], "NOT_ANSWERING");
  EXPECT_NE(doc["error"]["message"].get<std::string>().find("site site3 is down"),
            std::string::npos)
      << r.out;
  for (const nlohmann::json& row : doc["result"])
    EXPECT_EQ(row["path"], row["site"].get<std::string>() + ".Site/" + leafPath(row["name"]));

  r = ctlAtPlant({"list", "--no-ping"});
  EXPECT_EQ(r.exitCode, 1) << "a site is down";
  EXPECT_EQ(r.out.rfind("SITE ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nsite1  " + host + "/Gone "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nsite site3: its naming service does not answer"), std::string::npos)
      << r.out;

  r = ctlAtPlant({"--json", "doctor", "--timeout", "2"});
  EXPECT_EQ(r.exitCode, 1);
  doc = nlohmann::json::parse(r.out)["result"];
  EXPECT_EQ(states(doc["controllers"]), expected) << r.out;
  EXPECT_EQ(doc["problems"].size(), 6u) << r.out;  // five controllers and a site
  std::map<std::string, bool> sites;
  for (const nlohmann::json& s : doc["sites"]) sites[s["site"]] = s["answers"];
  EXPECT_EQ(sites, (std::map<std::string, bool>{{"site1", true}, {"site2", true}, {"site3", false}}));
  for (const nlohmann::json& c : doc["controllers"]) {
    if (c["state"] != "stale" && !c["problem"].is_null()) {
      EXPECT_EQ(c["problem"].get<std::string>().find("UnregName"), std::string::npos) << c;
    }
  }

  // A dry run names the one proven stale and removes nothing; the real run removes it alone.
  for (bool dryRun : {true, false}) {
    std::vector<std::string> args = {"--json", "prune", "--timeout", "2"};
    if (dryRun) args.push_back("--dry-run");
    r = ctlAtPlant(args);
    EXPECT_EQ(r.exitCode, 1) << "site3 could not be pruned";
    doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["error"]["code"], "INCOMPLETE");
    const nlohmann::json& removed = doc["result"]["removed"];
    ASSERT_EQ(removed.size(), 1u) << r.out;
    EXPECT_EQ(removed[0]["path"], "site1.Site/" + leafPath("Gone"));
    EXPECT_EQ(doc["result"]["kept"].size(), 4u) << r.out;
    EXPECT_EQ(bound(leafPath("Gone")), dryRun);
  }
  for (const char* name : {"Live", "Split", "Old"}) EXPECT_TRUE(bound(leafPath(name))) << name;

  // Every command takes the full site path, and the short one.
  EXPECT_EQ(ctlAtPlant({"connect", "site1.Site/" + leafPath("Live")}).exitCode, 0);
  r = ctlAtPlant({"get", "site1.Site/" + host + "/Live/robot/R1", "name"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "R1\n");

  for (Process* p : {live.get(), split.get(), old.get(), tls.get()})
    EXPECT_EQ(stop(*p).exitCode, 0) << p->out() << p->err();
}

}  // namespace
}  // namespace e2e
