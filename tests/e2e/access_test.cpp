// Who may do what, end to end: a TLS-only gateway with access rules, pelorusctl callers
// with certificates of their own, the audit trail read back, and the rules read again
// on SIGHUP.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "tls_fixture.h"

namespace e2e {
namespace {

// Checks which pelorusctl calls a TLS gateway lets through for callers holding different
// certificates. The fixture makes the certificates and writes access.conf before a test publishes;
// publishWithRules() passes the paths of that file and of audit.log through the environment, as()
// calls under one identity, and refused() tells a refusal by the rules from other failures. Tests
// that expect a running gateway wait until its name is bound before the first call, and open a
// session before other acts.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class Access : public TlsGateway {
 protected:
  void SetUp() override {
    TlsGateway::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // certificates would be made on a half-built fixture.
    if (HasFatalFailure()) return;
    // "nobody" gets a certificate but no line in the rules, so its calls are refused by the rules
    // and not for want of an identity.
    for (const char* who : {"observer", "operator", "operator2", "admin", "nobody"})
      ASSERT_NO_FATAL_FAILURE(makeCertificate(who, "ca", false));
    // The pattern operator* covers both operator and operator2: two identities with one role,
    // which the session test needs to tell owner from role.
    writeRules("cert:observer observe\ncert:operator* operate\ncert:admin admin\n");
  }
  void writeRules(const std::string& text) const {
    dir.write("access.conf", text);
    // The gateway does not start on a file others can write, so the mode is set here and not left
    // to the umask.
    chmod(dir.file("access.conf").c_str(), 0600);
  }
  // Returns without waiting: the caller either waits for the name to be bound or, when the start
  // should fail, for the process to end.
  std::unique_ptr<Process> publishWithRules(std::vector<std::string> moreEnv = {}) const {
    moreEnv.insert(moreEnv.end(), {"OMNIORB_CONFIG=" + gatewayConfig(0), fullUnwinding(),
                                   "PELORUS_ACCESS=" + dir.file("access.conf").string(),
                                   "PELORUS_AUDIT=" + dir.file("audit.log").string()});
    return publish("Sim", {}, moreEnv);
  }
  ProcessResult as(const std::string& who, std::vector<std::string> args) const {
    return ctlAs(identity(who), std::move(args));
  }
  // Expects one JSON object per line; a blank or half-written line makes parse throw, which fails
  // the test.
  std::vector<nlohmann::json> audit() const {
    std::vector<nlohmann::json> lines;
    std::istringstream in(dir.read("audit.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }
  // A nonzero exit alone could be any failure, so the message and the hint naming PELORUS_ACCESS
  // must be there too.
  static bool refused(const ProcessResult& r) {
    return r.exitCode != 0 &&
           contains(r.err, "refused by the gateway's access rules (NO_PERMISSION)") &&
           contains(r.err, "PELORUS_ACCESS");
  }
};

TEST_F(Access, EachRoleMayDoWhatItsRuleSays) {
  auto gateway = publishWithRules();
  ASSERT_TRUE(waitBound(leafPath("Sim"), *gateway)) << gateway->out() << gateway->err();
  ASSERT_EQ(as("operator", {"connect", "Sim"}).exitCode, 0);

  // Three things to keep when adding rows: an identity without a rule may not even read, operator2
  // moves the robot in a session that operator opened, and the two set rows write different texts
  // so that the provider's log can tell them apart.
  struct Case {
    const char* who;
    std::vector<std::string> args;
    bool allowed;
  } cases[] = {
      {"observer", {"get", "Sim/robot/R1", "name"}, true},
      {"observer", {"names", "Sim", "robots"}, true},
      {"observer", {"get", "Sim/variable/message", "value"}, true},
      {"observer", {"set", "Sim/variable/message", "value", "bstr:observed"}, false},
      {"observer", {"move", "Sim/robot/R1", "1", "[r8:10,20]"}, false},
      {"observer", {"execute", "Sim", "sim.calls"}, false},
      {"observer", {"connect", "Sim"}, false},
      {"observer", {"disconnect", "Sim"}, false},
      {"nobody", {"get", "Sim/robot/R1", "name"}, false},
      {"nobody", {"names", "Sim", "robots"}, false},
      {"operator", {"set", "Sim/variable/message", "value", "bstr:operated"}, true},
      {"operator2", {"move", "Sim/robot/R1", "1", "[r8:10,20]"}, true},
      {"admin", {"get", "Sim/variable/message", "value"}, true},
  };
  for (const Case& c : cases) {
    ProcessResult r = as(c.who, c.args);
    std::string call = std::string(c.who) + " " + c.args[0] + " " + c.args[1];
    if (c.allowed)
      EXPECT_EQ(r.exitCode, 0) << call << ": " << r.err;
    else
      EXPECT_TRUE(refused(r)) << call << ": " << r.exitCode << " " << r.err;
  }
  // The refused calls never reached the provider: its log holds only the allowed acts.
  ProcessResult log = as("operator", {"execute", "Sim", "sim.calls"});
  EXPECT_FALSE(contains(log.out, "observed")) << log.out;
  // Without this the check above would also pass on an empty log.
  EXPECT_TRUE(contains(log.out, "operated")) << log.out;
  EXPECT_EQ(stop(*gateway).exitCode, 0);
}

TEST_F(Access, ASessionIsReplacedOnlyByItsOwnIdentityOrAnAdmin) {
  auto gateway = publishWithRules();
  ASSERT_TRUE(waitBound(leafPath("Sim"), *gateway)) << gateway->out() << gateway->err();
  ASSERT_EQ(as("operator", {"connect", "Sim"}).exitCode, 0);
  // operator2 has the same role as the session's owner, so these two refusals come from the
  // identity and not from the role.
  EXPECT_TRUE(refused(as("operator2", {"connect", "Sim"})));
  EXPECT_TRUE(refused(as("operator2", {"disconnect", "Sim"})));
  EXPECT_EQ(as("operator", {"connect", "Sim"}).exitCode, 0);  // its own: replaced
  EXPECT_EQ(as("admin", {"connect", "Sim"}).exitCode, 0);     // an admin's now
  // After the takeover the first owner is refused like anyone else who is not an admin.
  EXPECT_TRUE(refused(as("operator", {"connect", "Sim"})));
  EXPECT_EQ(as("admin", {"disconnect", "Sim"}).exitCode, 0);
  EXPECT_EQ(as("operator2", {"connect", "Sim"}).exitCode, 0);  // nobody's session: free
  EXPECT_EQ(stop(*gateway).exitCode, 0);
}

TEST_F(Access, TheAuditTrailHoldsEachActWithItsIdentity) {
  auto gateway = publishWithRules();
  ASSERT_TRUE(waitBound(leafPath("Sim"), *gateway)) << gateway->out() << gateway->err();
  ASSERT_EQ(as("operator", {"connect", "Sim"}).exitCode, 0);
  ASSERT_EQ(as("operator", {"move", "Sim/robot/R1", "1", "[r8:10,20]"}).exitCode, 0);
  ASSERT_TRUE(refused(as("observer", {"set", "Sim/variable/message", "value", "bstr:x"})));
  ASSERT_EQ(as("operator", {"get", "Sim/robot/R1", "name"}).exitCode, 0);  // a read: not audited
  ProcessResult r = as("operator", {"delete", "Sim/file/tools.dat"});
  // Stopped before the trail is read, so no entry can still be on its way to the file.
  EXPECT_EQ(stop(*gateway).exitCode, 0);

  std::vector<nlohmann::json> lines = audit();
  std::vector<std::string> ops;
  for (const auto& line : lines)
    ops.push_back(line["operation"].get<std::string>() + " " + line["path"].get<std::string>() +
                  " " + line["result"].get<std::string>());
  // The connect entry has two spaces because its path is empty: "connect" + " " + "" + " " +
  // "S_OK". The refused set is listed too, with NO_PERMISSION as its result.
  std::vector<std::string> expected = {"connect  S_OK", "move robot/R1 S_OK",
                                       "_set_value variable/message NO_PERMISSION"};
  EXPECT_EQ(r.exitCode, 0) << r.err;
  expected.push_back("deleteFile file/tools.dat S_OK");
  EXPECT_EQ(ops, expected) << dir.read("audit.log") << r.err;
  // The comparison above does not end the test when it fails, so this keeps lines[1] and lines[2]
  // within the vector.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1]["identity"], "operator");
  EXPECT_EQ(lines[1]["controller"], "Sim");
  // The array is written as its type, its count in brackets and its elements; the closing "" is an
  // argument the command line did not give.
  EXPECT_EQ(lines[1]["arguments"], "1, VT_ARRAY|VT_R8[2]: 10,20, \"\"") << lines[1];
  EXPECT_EQ(lines[2]["identity"], "observer");
  EXPECT_EQ(lines[2]["address"], "127.0.0.1");
}

TEST_F(Access, RulesAreReadAgainOnSighupAndABadFileKeepsTheOld) {
  auto gateway = publishWithRules();
  ASSERT_TRUE(waitBound(leafPath("Sim"), *gateway)) << gateway->out() << gateway->err();
  ASSERT_EQ(as("operator", {"connect", "Sim"}).exitCode, 0);
  ASSERT_TRUE(refused(as("observer", {"set", "Sim/variable/message", "value", "bstr:x"})));

  writeRules("cert:observer operate\ncert:operator* operate\n");
  gateway->signal(SIGHUP);
  // The signal is handled in the gateway's own time; a call made before this line appears could
  // still meet the old rules.
  ASSERT_TRUE(gateway->waitForOutput("The access rules were read again.")) << gateway->out();
  EXPECT_EQ(as("observer", {"set", "Sim/variable/message", "value", "bstr:x"}).exitCode, 0);

  writeRules("cert:observer operate\nnonsense\n");
  gateway->signal(SIGHUP);
  ASSERT_TRUE(gateway->waitForOutput("line 2: a rule is a pattern and a role")) << gateway->out();
  // Had the bad file left the gateway with no rules, this set would be refused.
  EXPECT_EQ(as("observer", {"set", "Sim/variable/message", "value", "bstr:y"}).exitCode, 0);
  EXPECT_EQ(stop(*gateway).exitCode, 0);
}

TEST_F(Access, RulesThatDoNotParseStopTheStart) {
  writeRules("cert:observer observe\naddr:10.0.0.0/40 operate\n");
  auto gateway = publishWithRules();
  ProcessResult r = gateway->wait();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(contains(r.out, "line 2: not a prefix length of 0 to 32: 40")) << r.out;
  EXPECT_FALSE(bound(leafPath("Sim")));

  writeRules("* observe\n");
  // Must follow writeRules, which sets 0600. The rule itself parses, so only the mode can stop
  // this start.
  chmod(dir.file("access.conf").c_str(), 0666);
  r = publishWithRules()->wait();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(contains(r.out, "writable by users other than its owner")) << r.out;
}

}  // namespace
}  // namespace e2e
