// What state a bound controller is in, decided by evidence: a ping of its reference and,
// where that is not enough, a TCP connection to each address the reference publishes. A
// name is called stale only when it is proven so, since the fix for a stale name removes
// it; everything else that does not answer says why and what mends it.
#pragma once

#include <omniORB4/CORBA.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "path.h"
#include "reference.h"

// The outcome of one call to the controller (_non_existent, or any call that failed).
struct Ping {
  enum Outcome { kNotAsked, kAnswered, kNotExist, kTimedOut, kFailed } outcome = kNotAsked;
  std::string text;                 // the exception, when it failed
  std::optional<double> latencyMs;  // when it answered
};

Ping pingOf(CORBA::Object_ptr reference, CORBA::ULong timeoutMs);
// What a call that raised e tells of its controller.
Ping pingOf(const CORBA::Exception& e);

struct Evidence {
  ControllerPath path;
  ReferenceInfo info;
  Ping ping;
  std::vector<Reach> reach;  // one per published address, when they were tried
  bool clientTls = false;    // this tool has TLS settings of its own
};

// The states, as list, doctor and prune name them.
inline constexpr const char* kAnswers = "answers";
inline constexpr const char* kStale = "stale";
inline constexpr const char* kFrozen = "frozen";
inline constexpr const char* kUnreachable = "unreachable";
inline constexpr const char* kTlsRefused = "tls-refused";
inline constexpr const char* kAddressDead = "address-dead";
inline constexpr const char* kNoCodeSets = "giop-1.0";
inline constexpr const char* kUnchecked = "unchecked";
// Answers, but its gateway's monitor does not vouch for the object bound as it.
inline constexpr const char* kForeign = "foreign";

struct Diagnosis {
  std::string state = kUnchecked;
  // One sentence, "who: what is wrong ... what mends it", or "" when nothing is.
  std::string problem;
  bool failing() const { return state != kAnswers && state != kUnchecked; }
  bool stale() const { return state == kStale; }  // proven: prune may remove it
};

// Whether the addresses must be tried to decide: the ping did not answer, or it did and
// there are several addresses (a client may meet a dead one first).
bool needsReach(const Evidence& e);
// Tries every published address at once, each bounded by the timeout.
void tryAddresses(Evidence& e, std::chrono::milliseconds timeout);

// The state the evidence proves. timeoutSeconds is what the ping was given.
Diagnosis diagnose(const Evidence& e, double timeoutSeconds);

// Whether this process's ORB has TLS settings (a CA to verify gateways with).
bool clientHasTls();

// The evidence of a controller whose reference is at hand: pinged (unless noPing),
// its addresses tried where that decides.
Evidence examine(const ControllerPath& path, CORBA::Object_ptr reference, double timeoutSeconds,
                 bool noPing = false);
