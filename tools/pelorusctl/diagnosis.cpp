/*
 * Turns what is observed of one controller into a named state and a sentence on what mends it.
 * examine gathers the evidence: it parses the reference, pings it, and tries its addresses only
 * when needsReach finds that the ping alone does not decide. diagnose then judges that Evidence,
 * through answered or unanswered for the outcomes that need more than one test. The first test
 * that matches wins there, so their order is part of the logic, and a stale verdict lets prune
 * remove the name.
 */
#include "diagnosis.h"

#include <arpa/inet.h>

#include <omniORB4/sslContext.h>

#include <algorithm>
#include <cstdio>

#include "bridge/exception_text.h"
#include "context.h"

namespace {

bool isLoopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return host == "::1" || host == "localhost";
}

// "a, b and c"
std::string joined(const std::vector<std::string>& items) {
  std::string text;
  // The first item is tested before the last, so a single item gets no separator; an empty list
  // gives "".
  for (size_t i = 0; i < items.size(); ++i)
    text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  return text;
}

// What mends a stale name. /UnregName works on the naming service of the computer it runs
// on, so it is offered only for a name bound in the root's own tree.
std::string staleFix(const ControllerPath& path) {
  std::string fix = "start the gateway again with /Force, or remove the name with `pelorusctl prune`";
  if (path.sites.empty())
    fix += " (or `pelorus /UnregName " + path.name + "` on " + path.host + ")";
  return fix + ".";
}

// Points into Evidence::reach: the Evidence must outlive this, and its reach must not change
// meanwhile.
struct Addresses {
  std::vector<const Reach*> open, dead;
};

// Keeps the order of reach within each group, so open.front() is the earliest published address
// that accepted a connection.
Addresses sorted(const Evidence& e) {
  Addresses a;
  for (const Reach& r : e.reach) (r.opens ? a.open : a.dead).push_back(&r);
  return a;
}

// The dead addresses beside one that answers.
Diagnosis addressDead(const Evidence& e, const Addresses& a, const std::string& live) {
  std::vector<std::string> dead;
  for (const Reach* r : a.dead) dead.push_back(r->endpoint.text() + " (" + r->why + ")");
  return {kAddressDead,
          e.path.brief() + ": the reference publishes " + joined(dead) + ", where nothing "
          "answers, while " + live + " does: a client that tries the dead address first waits "
          "or fails; set endPointPublish (see etc/omniORB.cfg) to the addresses clients reach."};
}

Diagnosis answered(const Evidence& e) {
  // Tested before the addresses: _non_existent carries no text, so the ping can succeed on a
  // reference over which calls with text fail.
  if (!e.info.codeSets)
    return {kNoCodeSets, e.path.brief() + ": calls will fail: GIOP 1.0 reference; the gateway "
                         "needs -ORBmaxGIOPVersion 1.2 (its reference carries no code sets, so "
                         "no text can cross)."};
  Addresses a = sorted(e);
  if (!a.dead.empty()) {
    // The ping may have been answered though each address tried here failed; open.front() would
    // then be undefined, so a general word stands in.
    std::string live = a.open.empty() ? std::string("another") : a.open.front()->endpoint.text();
    return addressDead(e, a, live);
  }
  return {kAnswers, ""};
}

// No answer: which of the reasons the addresses prove.
Diagnosis unanswered(const Evidence& e, double timeout) {
  const std::string who = e.path.brief();
  // Past this test endpoints.front() is valid, which the messages below rely on.
  if (e.info.endpoints.empty())
    return {kUnreachable, who + ": its reference publishes no TCP address this tool can use: "
                                "publish one with -ORBendPoint giop:tcp:HOST:PORT (see "
                                "etc/omniORB.cfg)."};
  const std::string first = e.info.endpoints.front().text();
  Addresses a = sorted(e);
  // std::all_of is true for an empty range, so addresses that were never tried must be excluded
  // first. One address that failed in another way than by refusal is enough to rule out stale, as
  // a gateway may still run behind it.
  const bool allRefused = !e.reach.empty() && a.open.empty() &&
                          std::all_of(e.reach.begin(), e.reach.end(),
                                      [](const Reach& r) { return r.refused; });
  if (allRefused) {
    // A loopback address leads back to the computer this tool runs on, so a refusal there proves
    // nothing about a gateway on another host. Without this test such a name would be called stale
    // and could be removed while its gateway runs.
    if (isLoopback(e.info.endpoints.front().host) && e.path.host != thisComputer())
      return {kUnreachable, who + ": its reference publishes the loopback address " + first +
                                ", which only its own computer reaches: set endPointPublish to "
                                "an address of that computer (see etc/omniORB.cfg)."};
    std::vector<std::string> all;
    for (const Reach& r : e.reach) all.push_back(r.endpoint.text());
    return {kStale, who + ": nothing listens at " + joined(all) + " any more (" +
                        e.reach.front().why + "), so the name is stale: " + staleFix(e.path)};
  }
  if (e.info.tlsOnly && !e.clientTls)
    return {kTlsRefused, who + ": this client has no TLS settings for a gateway that speaks only "
                               "TLS (at " + first + "): give this tool sslCAFile and sslKeyFile "
                               "(see docs/tls.md)."};
  // Reached only when no earlier cause fits: TCP connects somewhere, yet the call failed at once.
  // A ping that ran out of time is left to the next test.
  if (e.info.tls && e.ping.outcome == Ping::kFailed && !a.open.empty())
    return {kTlsRefused, who + ": the TLS handshake with the gateway at " + first + " failed (" +
                             e.ping.text + "): give this tool a certificate of the gateway's CA "
                             "in sslCAFile and sslKeyFile (see docs/tls.md)."};
  // Frozen is claimed only when the first address opens. If just a later one does, the dead first
  // address may explain the lost time, and the test after this reports that instead.
  const bool firstOpens = !e.reach.empty() && e.reach.front().opens;
  if (e.ping.outcome == Ping::kTimedOut && firstOpens)
    return {kFrozen, who + ": the gateway at " + first + " accepts connections but did not answer "
                           "within " + secondsText(timeout) + ": its process is stopped or hung; "
                           "continue it (kill -CONT) or restart it with /Force."};
  if (!a.open.empty() && !a.dead.empty()) return addressDead(e, a, a.open.front()->endpoint.text());
  if (!a.open.empty())
    return {kUnreachable, who + ": something accepts connections at " + first + " but the call "
                              "failed (" + e.ping.text + "): check that a gateway listens there."};
  // No address is open by now, so a reach that is not empty has at least one dead entry and
  // dead.front() is valid.
  const std::string why = e.reach.empty() ? e.ping.text : a.dead.front()->why;
  return {kUnreachable, who + ": the reference publishes " + first + ", which cannot be reached "
                            "from here (" + why + "): set endPointPublish (see etc/omniORB.cfg) "
                            "to an address clients reach, or open the firewall for it."};
}

}  // namespace

Ping pingOf(const CORBA::Exception& e) {
  Ping p;
  p.text = exceptionText(e);
  // _downcast gives null for any other type, so the tests go from proof that the object is gone,
  // through lapse of time, to plain failure.
  p.outcome = CORBA::OBJECT_NOT_EXIST::_downcast(&e) ? Ping::kNotExist
              : isTimeout(e)                         ? Ping::kTimedOut
                                                     : Ping::kFailed;
  return p;
}

Ping pingOf(CORBA::Object_ptr reference, CORBA::ULong timeout) {
  // The limit is set on the reference itself, so it also holds for later calls through it. With 0
  // nothing is set.
  if (timeout) omniORB::setClientCallTimeout(reference, timeout);
  const auto start = std::chrono::steady_clock::now();
  try {
    Ping p;
    // A true result and an OBJECT_NOT_EXIST exception, caught below, both end as kNotExist.
    p.outcome = reference->_non_existent() ? Ping::kNotExist : Ping::kAnswered;
    if (p.outcome == Ping::kAnswered)
      p.latencyMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                              start)
                        .count();
    return p;
  } catch (const CORBA::SystemException& e) {
    Ping p = pingOf(e);
    // A connection that could not open within the timeout ran out of time as well.
    const auto took = std::chrono::steady_clock::now() - start;
    // With a timeout of 10000, a failure after 10002 ms becomes kTimedOut, while a refusal after 3
    // ms stays kFailed. The check for 0 is needed because any elapsed time reaches a limit of 0
    // ms, which would turn each failure into a timeout.
    if (p.outcome == Ping::kFailed && timeout && took >= std::chrono::milliseconds(timeout))
      p.outcome = Ping::kTimedOut;
    return p;
  }
}

bool needsReach(const Evidence& e) {
  // A reply that the object does not exist settles the state by itself. A ping that failed or
  // timed out needs even a single address tried, since unanswered chooses by which of them open.
  if (e.ping.outcome == Ping::kNotAsked || e.ping.outcome == Ping::kNotExist) return false;
  return e.ping.outcome != Ping::kAnswered || e.info.endpoints.size() > 1;
}

void tryAddresses(Evidence& e, std::chrono::milliseconds timeout) {
  e.reach.clear();
  // Keeps the order of the endpoints, so reach.front() and endpoints.front() are the same address;
  // unanswered depends on that.
  for (const Endpoint& endpoint : e.info.endpoints) e.reach.push_back(reach(endpoint, timeout));
}

Diagnosis diagnose(const Evidence& e, double timeoutSeconds) {
  switch (e.ping.outcome) {
    case Ping::kNotAsked:
      return {kUnchecked, ""};
    case Ping::kAnswered:
      return answered(e);
    case Ping::kNotExist:
      return {kStale, e.path.brief() + ": the gateway at " +
                          (e.info.endpoints.empty() ? std::string("its address")
                                                    : e.info.endpoints.front().text()) +
                          " answers but no longer has this controller (OBJECT_NOT_EXIST), so "
                          "the name is stale: " + staleFix(e.path)};
    // Timed out or failed: the ping alone cannot tell a frozen gateway from a dead address.
    default:
      return unanswered(e, timeoutSeconds);
  }
}

bool clientHasTls() {
  // Null and empty both count as unset; either a CA file or a CA directory is enough, and the key
  // file is not looked at.
  auto set = [](const char* s) { return s && *s; };
  return set(sslContext::certificate_authority_file) ||
         set(sslContext::certificate_authority_path);
}

Evidence examine(const ControllerPath& path, CORBA::Object_ptr reference, double timeoutSeconds,
                 bool noPing) {
  Evidence e;
  e.path = path;
  e.info = describeReference(reference);
  e.clientTls = clientHasTls();
  // The outcome is still kNotAsked here, which diagnose reports as unchecked.
  if (noPing) return e;
  const CORBA::ULong timeout = timeoutMs(timeoutSeconds);
  e.ping = pingOf(reference, timeout);
  if (needsReach(e))
    tryAddresses(e, std::chrono::milliseconds(timeout ? timeout : 10000));
  return e;
}
