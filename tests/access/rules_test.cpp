// Access rules: what a rules file may say, and which role each caller gets from it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "access/rules.h"
#include "tests/support/temp_dir.h"

namespace {

// EXPECT rather than ASSERT, since ASSERT cannot return from a function with a result. After a
// parse failure the test has already failed, and open rules only give it something to go on with.
AccessRules parsed(const std::string& text) {
  std::string error;
  auto rules = AccessRules::parse(text, error);
  EXPECT_TRUE(rules) << error;
  return rules ? *rules : AccessRules::open();
}

Caller plain(const std::string& address) { return {address, ""}; }
Caller tls(const std::string& subject) { return {"127.0.0.1", subject}; }

TEST(AccessRules, FirstMatchingRuleGivesTheRole) {
  // The role is the last word on a line, which lets a cert: pattern contain blanks. Blanks used to
  // align the columns are not part of the pattern.
  const AccessRules rules = parsed(R"(# the line's own cell
cert:/C=DE/O=Plant/CN=line1   admin
cert:panel-*      observe
cert:O=Plant Two* operate
addr:127.0.0.2    observe
addr:10.1.0.0/16  operate
addr:::1          admin
addr:fd00::/8     observe
addr:192.168.7.9  none
)");
  struct Case {
    Caller caller;
    Role role;
  } cases[] = {
      {tls("/C=DE/O=Plant/CN=line1"), Role::admin},      // the whole subject
      {tls("/C=DE/O=Plant/CN=panel-3"), Role::observe},  // its CN
      {tls("CN=panel-4,O=Plant"), Role::observe},        // the comma form
      {tls("O=Plant Two,CN=x"), Role::operate},          // a pattern with a blank
      {tls("/CN=stranger"), Role::none},                 // no rule: nothing
      {plain("127.0.0.2"), Role::observe},
      {plain("10.1.200.3"), Role::operate},
      {plain("10.2.0.1"), Role::none},
      {plain("::ffff:10.1.0.9"), Role::operate},  // IPv4 seen through IPv6
      {plain("::1"), Role::admin},
      {plain("fd12:3456::1"), Role::observe},
      {plain("192.168.7.9"), Role::none},
      {plain(""), Role::none},
      {plain("not-an-address"), Role::none},
  };
  for (const Case& c : cases) EXPECT_EQ(rules.roleOf(c.caller), c.role) << c.caller.identity();
}

TEST(AccessRules, AnyoneAndOpen) {
  EXPECT_EQ(parsed("addr:127.0.0.1 admin\n* observe\n").roleOf(plain("10.0.0.1")), Role::observe);
  EXPECT_EQ(parsed("").roleOf(plain("127.0.0.1")), Role::none);  // rules, but none matches
  const AccessRules open = AccessRules::open();
  EXPECT_TRUE(open.isOpen());
  EXPECT_EQ(open.roleOf(plain("10.0.0.1")), Role::operate);
  // Open rules don't look at the caller, so one with neither address nor subject gets operate too.
  EXPECT_EQ(open.roleOf(Caller{}), Role::operate);
  // Being open is a mode of its own, not a measure of how much the rules grant: even admin for
  // everyone counts as rules.
  EXPECT_FALSE(parsed("* admin").isOpen());
}

TEST(AccessRules, AFaultNamesItsLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"addr:127.0.0.1", "line 1: a rule is a pattern and a role"},
      {"\n# fine\naddr:127.0.0.1 boss", "line 3: not a role (none, observe, operate, admin): boss"},
      {"host:plc1 operate", "line 1: a rule starts with cert:, addr: or *"},
      {"addr:127.0.0.300 operate", "line 1: not an IP address: 127.0.0.300"},
      {"addr:10.0.0.0/33 operate", "line 1: not a prefix length of 0 to 32: 33"},
      {"addr:fd00::/129 operate", "line 1: not a prefix length of 0 to 128: 129"},
      {"addr:10.0.0.0/ operate", "line 1: not a prefix length of 0 to 32: "},
      {"cert: operate", "line 1: cert: needs a pattern"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(AccessRules::parse(c.text, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(AccessRules, TheInstalledExampleParsesAndGrantsNothing) {
  std::string error;
  // Goes through parse rather than load, so the mode of the file in the source tree plays no part.
  auto rules =
      AccessRules::parse(pelorus_test::readFile(PELORUS_SOURCE_DIR "/etc/access.conf"), error);
  ASSERT_TRUE(rules) << error;
  EXPECT_EQ(rules->roleOf(plain("127.0.0.1")), Role::none);  // all commented: no rule
}

TEST(AccessRules, AFileOthersMayWriteIsRefused) {
  pelorus_test::TempDir dir;
  const std::string file = dir.file("access.conf");
  dir.write("access.conf", "* observe\n");
  // Set explicitly so the result doesn't depend on the mode the file was created with.
  chmod(file.c_str(), 0600);
  std::string error;
  auto rules = AccessRules::load(file, error);
  ASSERT_TRUE(rules) << error;
  EXPECT_EQ(rules->roleOf(plain("10.0.0.1")), Role::observe);

  // 0620 adds write permission for the group. The text is the same that loaded a moment ago, so
  // the mode alone causes the refusal.
  chmod(file.c_str(), 0620);
  EXPECT_FALSE(AccessRules::load(file, error));
  EXPECT_NE(error.find("writable by users other than its owner (mode 0620)"), std::string::npos)
      << error;
  EXPECT_FALSE(AccessRules::load(dir.file("missing.conf"), error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  // The mode has to be acceptable again, or load would refuse the file for that and never report
  // the bad line.
  chmod(file.c_str(), 0600);
  dir.write("access.conf", "* observe\nnonsense\n");
  EXPECT_FALSE(AccessRules::load(file, error));
  // load puts the path in front of the message parse gives.
  EXPECT_EQ(error, file + ": line 2: a rule is a pattern and a role");
}

TEST(Caller, FromTheOrbsPeerAddress) {
  struct Case {
    const char* peer;
    const char* identity;
    const char* address;
  } cases[] = {
      {"giop:tcp:127.0.0.2:40312", nullptr, "127.0.0.2"},
      {"giop:tcp:[::1]:40312", nullptr, "::1"},
      {"giop:ssl:10.1.2.3:5001", "line1", "10.1.2.3"},
      {"giop:unix:/tmp/orb-socket", nullptr, "local"},
      {nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    // The transport prefix and the port are dropped, and so are the brackets around an IPv6
    // address. A Unix socket path becomes the word local, and a null peer an empty address.
    Caller caller = acl::callerFromOrb(c.peer, c.identity);
    EXPECT_EQ(caller.address, c.address) << (c.peer ? c.peer : "null");
    // A certificate identity wins over the address; without one the address is the identity.
    EXPECT_EQ(caller.identity(), c.identity ? c.identity : c.address);
  }
}

TEST(Caller, IsPerThreadAndSwappedRulesApplyWhole) {
  acl::setCurrentCaller(plain("10.1.0.1"));
  acl::installRules(std::make_shared<const AccessRules>(parsed("addr:10.1.0.0/16 admin")));
  EXPECT_EQ(acl::currentRole(), Role::admin);
  // The caller set above belongs to this thread, so a new thread starts with none and must set its
  // own before asking for a role.
  std::thread([] { EXPECT_FALSE(acl::currentCaller().known()); }).join();
  acl::installRules(std::make_shared<const AccessRules>(AccessRules::open()));
  // The role is worked out at each call from the rules installed then: the same caller goes from
  // admin to operate without being set again.
  EXPECT_EQ(acl::currentRole(), Role::operate);
  // The caller would otherwise stay set on this thread for the tests that follow.
  acl::clearCurrentCaller();
}

TEST(Caller, AnObjectAnswersItsOwnerAndAdmins) {
  acl::installRules(
      std::make_shared<const AccessRules>(parsed("cert:admin admin\ncert:* operate\n")));
  const std::string owner = "line1";
  acl::setCurrentCaller(tls("line1"));
  EXPECT_TRUE(acl::mayUseOwnedBy(&owner));
  EXPECT_EQ(*acl::ownerForCurrentCaller(), "line1");
  acl::setCurrentCaller(tls("line2"));
  // line2 has the same role as line1, so it is the identity that decides here, not the role.
  EXPECT_FALSE(acl::mayUseOwnedBy(&owner));
  EXPECT_TRUE(acl::mayUseOwnedBy(nullptr));  // the controller, or handed out under open rules
  acl::setCurrentCaller(tls("admin"));
  EXPECT_TRUE(acl::mayUseOwnedBy(&owner));
  EXPECT_TRUE(acl::enforcing());

  acl::installRules(std::make_shared<const AccessRules>(AccessRules::open()));
  acl::setCurrentCaller(tls("line2"));
  EXPECT_TRUE(acl::mayUseOwnedBy(&owner));  // open rules: as without them
  // Under open rules no owner is recorded. The null returned here is the owner value that
  // mayUseOwnedBy accepted above for line2 while rules were enforced.
  EXPECT_EQ(acl::ownerForCurrentCaller(), nullptr);
  EXPECT_FALSE(acl::enforcing());
  acl::clearCurrentCaller();
}

}  // namespace
