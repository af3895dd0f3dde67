// The state pelorusctl gives a controller from the evidence of its ping and its
// addresses: stale only when proven, and each other state apart; and the site paths of
// a plant's naming service.
#include <gtest/gtest.h>

#include "tools/pelorusctl/diagnosis.h"

namespace {

// The three makers, opens, refused and silent, stand in for real connection attempts, so the table
// can claim any mix of outcomes without opening a socket. Each row hands them to diagnose through
// Evidence::reach.
Reach opens(const char* host, unsigned port) {
  Reach r;
  r.endpoint = {host, port};
  r.opens = true;
  return r;
}
Reach refused(const char* host, unsigned port) {
  Reach r;
  r.endpoint = {host, port};
  r.refused = true;
  r.why = "Connection refused";
  return r;
}
// Sets neither flag, only a reason. The difference from a refusal decides the state: two refusals
// on this computer expect kStale, but a refusal beside a silence expects kUnreachable, since the
// silent address may still have its gateway.
Reach silent(const char* host, unsigned port) {
  Reach r;
  r.endpoint = {host, port};
  r.why = "no answer within 1000 ms";
  return r;
}

CodeSets utf() { return {"UTF-8", "UTF-16"}; }

// Rows fill this by position. The three bools in the middle are tls, tlsOnly and codeSets, and
// clientTls stands apart after reach; two swapped bools would still compile and test something
// else.
struct Case {
  const char* what;
  ControllerPath path;
  std::vector<Endpoint> endpoints;
  bool tls, tlsOnly, codeSets;
  Ping::Outcome ping;
  std::vector<Reach> reach;
  bool clientTls;
  std::string state;
  // Empty is a demand, not a gap: the loop then requires that diagnose report no problem at all.
  std::string problemPart;  // a part of the sentence, "" for none
};

TEST(Diagnosis, EachStateFromItsEvidence) {
  const std::string here = thisComputer();
  const ControllerPath local{here, "C", {}};
  const ControllerPath elsewhere{"far-host", "C", {}};
  const ControllerPath inSite{"far-host", "C", {"site1"}};
  const Endpoint a{"127.0.0.1", 4000}, b{"127.0.0.1", 4001};
  const Case cases[] = {
      {"answers", local, {a}, false, false, true, Ping::kAnswered, {}, false, kAnswers, ""},
      {"answers over TLS", local, {a}, true, true, true, Ping::kAnswered, {}, true, kAnswers, ""},
      {"no code sets: calls fail", local, {a}, false, false, false, Ping::kAnswered, {}, false,
       kNoCodeSets, "calls will fail: GIOP 1.0 reference; the gateway needs -ORBmaxGIOPVersion 1.2"},
      {"answers, but one address is dead", local, {a, b}, false, false, true, Ping::kAnswered,
       {refused("127.0.0.1", 4000), opens("127.0.0.1", 4001)}, false, kAddressDead,
       "127.0.0.1:4000 (Connection refused), where nothing answers, while 127.0.0.1:4001 does"},
      {"object gone", local, {a}, false, false, true, Ping::kNotExist, {}, false, kStale,
       "OBJECT_NOT_EXIST"},
      {"every address refuses", local, {a, b}, false, false, true, Ping::kFailed,
       {refused("127.0.0.1", 4000), refused("127.0.0.1", 4001)}, false, kStale,
       "pelorus /UnregName C` on " + here},
      {"stale in a site: no /UnregName from here", inSite, {{"10.0.0.1", 4000}}, false, false,
       true, Ping::kFailed, {refused("10.0.0.1", 4000)}, false, kStale, "`pelorusctl prune`."},
      {"the first refuses, the second opens", local, {a, b}, false, false, true, Ping::kFailed,
       {refused("127.0.0.1", 4000), opens("127.0.0.1", 4001)}, false, kAddressDead,
       "while 127.0.0.1:4001 does"},
      {"loopback of another computer", elsewhere, {a}, false, false, true, Ping::kFailed,
       {refused("127.0.0.1", 4000)}, false, kUnreachable, "loopback address"},
      {"accepts, never answers", local, {a}, false, false, true, Ping::kTimedOut,
       {opens("127.0.0.1", 4000)}, false, kFrozen, "kill -CONT"},
      {"nothing answers the connection", local, {a}, false, false, true, Ping::kTimedOut,
       {silent("127.0.0.1", 4000)}, false, kUnreachable, "cannot be reached from here"},
      {"a refusal beside a silence proves nothing", local, {a, b}, false, false, true,
       Ping::kTimedOut, {refused("127.0.0.1", 4000), silent("127.0.0.1", 4001)}, false,
       kUnreachable, "cannot be reached"},
      {"TLS only, no TLS here", local, {a}, true, true, true, Ping::kFailed,
       {opens("127.0.0.1", 4000)}, false, kTlsRefused,
       "this client has no TLS settings for a gateway that speaks only TLS"},
      {"TLS handshake refused", local, {a}, true, true, true, Ping::kFailed,
       {opens("127.0.0.1", 4000)}, true, kTlsRefused, "TLS handshake"},
      {"TLS only and gone", local, {a}, true, true, true, Ping::kFailed,
       {refused("127.0.0.1", 4000)}, false, kStale, "nothing listens"},
      {"no address at all", local, {}, false, false, true, Ping::kFailed, {}, false, kUnreachable,
       "no TCP address"},
      {"not asked", local, {a}, false, false, true, Ping::kNotAsked, {}, false, kUnchecked, ""},
  };
  for (const Case& c : cases) {
    Evidence e;
    e.path = c.path;
    e.info.endpoints = c.endpoints;
    e.info.tls = c.tls;
    e.info.tlsOnly = c.tlsOnly;
    // Left unset otherwise, which is how a reference without code sets looks. The answered row
    // without them expects kNoCodeSets, although its ping succeeded.
    if (c.codeSets) e.info.codeSets = utf();
    e.ping.outcome = c.ping;
    // Every row carries this failure text, even those whose ping answered or was not asked. A row
    // with an empty problemPart therefore also shows that the text does not leak into the problem.
    e.ping.text = "TRANSIENT (TRANSIENT_ConnectFailed)";
    e.reach = c.reach;
    e.clientTls = c.clientTls;
    Diagnosis d = diagnose(e, 1);
    EXPECT_EQ(d.state, c.state) << c.what << ": " << d.problem;
    if (c.problemPart.empty()) {
      EXPECT_EQ(d.problem, "") << c.what;
    } else {
      // Only a part of the sentence is compared, so the wording around it may change; the
      // addresses, reasons and commands quoted in the table may not.
      EXPECT_NE(d.problem.find(c.problemPart), std::string::npos) << c.what << ": " << d.problem;
    }
    EXPECT_EQ(d.stale(), c.state == kStale) << c.what;
    // Only a proven stale name is given the fix that removes it.
    if (c.state != kStale) {
      EXPECT_EQ(d.problem.find("UnregName"), std::string::npos) << c.what;
    }
  }
}

// One Evidence is changed step by step, so the order of the checks matters. An answered ping with
// one address leaves nothing to find out; a second address may be dead although the ping got
// through, so both are then tried.
TEST(Diagnosis, AddressesAreTriedOnlyWhereTheyDecide) {
  Evidence e;
  e.info.endpoints = {{"127.0.0.1", 4000}};
  e.ping.outcome = Ping::kAnswered;
  EXPECT_FALSE(needsReach(e));
  e.info.endpoints.push_back({"127.0.0.1", 4001});
  EXPECT_TRUE(needsReach(e));
  // Both addresses are still there, so the outcome alone makes the difference: a missing object is
  // already proof of staleness, while a timeout needs the addresses to tell frozen from
  // unreachable.
  e.ping.outcome = Ping::kNotExist;
  EXPECT_FALSE(needsReach(e));
  e.ping.outcome = Ping::kTimedOut;
  EXPECT_TRUE(needsReach(e));
}

// Each text is parsed with "here" as the default host, then compared in parts and as the full
// path. The last part is the controller even when it looks like a site: "x.Site" alone is a
// controller on "here". An escaped dot, as in "a\.Site/C", makes the first part a host and not a
// site.
TEST(SitePath, EveryFormTakesTheSitesBeforeIt) {
  struct Case {
    std::string text;
    std::vector<std::string> sites;
    std::string host, name, full;
  } cases[] = {
      {"site1.Site/kel.kel/h.Server/C.Controller", {"site1"}, "h", "C",
       "site1.Site/kel.kel/h.Server/C.Controller"},
      {"site1.Site/h/C", {"site1"}, "h", "C", "site1.Site/kel.kel/h.Server/C.Controller"},
      {"plant.Site/site1.Site/C", {"plant", "site1"}, "here", "C",
       "plant.Site/site1.Site/kel.kel/here.Server/C.Controller"},
      {"h/C", {}, "h", "C", "kel.kel/h.Server/C.Controller"},
      {"a\\.Site/C", {}, "a.Site", "C", "kel.kel/a\\.Site.Server/C.Controller"},
      {"x.Site", {}, "here", "x.Site", "kel.kel/here.Server/x\\.Site.Controller"},
  };
  for (const Case& c : cases) {
    ControllerPath p = parsePath(c.text, "here");
    EXPECT_EQ(p.sites, c.sites) << c.text;
    EXPECT_EQ(p.host, c.host) << c.text;
    EXPECT_EQ(p.name, c.name) << c.text;
    EXPECT_EQ(p.full(), c.full) << c.text;
    // One name component for each site, then three fixed ones: kel.kel, the host's Server and the
    // Controller. Two sites, as in "plant.Site/site1.Site/C", give five.
    EXPECT_EQ(p.toName().length(), c.sites.size() + 3) << c.text;
    // The brief form reads back, but for a host that itself ends in .Site.
    if (c.host.find(".Site") == std::string::npos) {
      // Compared by full path, so the brief text may leave parts out as long as parsing restores
      // them. The row with host a.Site is the one skipped.
      EXPECT_EQ(parsePath(p.brief(), "here").full(), c.full) << c.text;
    }
  }
  // After the site, h/C is the controller and robot/R1 together make a single step, whose name is
  // R1.
  ObjectPath o = parseObjectPath("site1.Site/h/C/robot/R1", "here");
  EXPECT_EQ(o.controller.full(), "site1.Site/kel.kel/h.Server/C.Controller");
  // Must stop the test on a mismatch, since steps[0] below would be undefined on an empty vector.
  ASSERT_EQ(o.steps.size(), 1u);
  EXPECT_EQ(o.steps[0].name, "R1");
  // The same object without a host: after the site come three parts instead of four, and C must be
  // taken as the controller on "here", not as a host with a controller named robot.
  o = parseObjectPath("site1.Site/C/robot/R1", "here");
  EXPECT_EQ(o.controller.full(), "site1.Site/kel.kel/here.Server/C.Controller");
  // With one site the components are site1.Site, kel.kel, here.Server and C.Controller, so the
  // controller is at index 3.
  CosNaming::Name n = o.controller.toName();
  EXPECT_STREQ(n[0].id, "site1");
  EXPECT_STREQ(n[0].kind, "Site");
  EXPECT_STREQ(n[3].id, "C");
}

}  // namespace
