/*
 * Serves the remote monitoring interface: checks the caller, asks the shared monitor or the
 * controller servant, and turns the answers into CORBA values or exceptions. Each operation opens
 * an OwnRequest before its role check, so that a refusal counts among the monitor's own failures
 * too. Subscriptions go straight to the monitor, while the status joins the session's facts, the
 * process-wide request counts and the monitor's ring counts in one reply.
 */
#include "monitor_servant.h"

#include <chrono>
#include <exception>

#include <win/holders.h>

#include "access/rules.h"
#include "bridge/string_convert.h"
#include "objects/controller_servant.h"
#include "request_counts.h"

namespace request_counts {
Counts& all() {
  static Counts counts;
  return counts;
}
Counts& own() {
  static Counts counts;
  return counts;
}
}  // namespace request_counts

namespace {

// Counts the operation as the monitor's own, its exception too, so the status shows the
// controller's requests alone.
class OwnRequest {
 public:
  OwnRequest() { ++request_counts::own().calls; }
  ~OwnRequest() {
    if (std::uncaught_exceptions() > entered_) ++request_counts::own().failures;
  }
  OwnRequest(const OwnRequest&) = delete;
  OwnRequest& operator=(const OwnRequest&) = delete;

 private:
  // The baseline for the destructor: 0 here and 1 there means a throw is leaving this scope; 1
  // both times means the scope ends normally while an earlier exception unwinds.
  int entered_ = std::uncaught_exceptions();
};

void requireObserver() {
  if (acl::currentRole() < Role::observe) throw CORBA::NO_PERMISSION(0, CORBA::COMPLETED_NO);
}

// The caller owns the result. Assigned to a string member of a CORBA struct, a non-const pointer
// is adopted, not copied.
CORBA::WChar* wide(const std::string& text) {
  BstrVar units(ansiToBstr(text.c_str()));
  CORBA::WChar* w = toWString(units.in());
  if (!w) throw CORBA::NO_MEMORY(0, CORBA::COMPLETED_NO);
  return w;
}

std::uint64_t msSince1970(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(t.time_since_epoch()).count());
}

}  // namespace

MonitorServant::MonitorServant(std::shared_ptr<::Monitor> monitor, ControllerServant& controller,
                               Identity identity)
    : monitor_(std::move(monitor)), controller_(controller), identity_(std::move(identity)) {}

CORBA::ULongLong MonitorServant::subscribe(PelorusMonitor::Observer_ptr watcher,
                                           CORBA::ULongLong fromSequence) {
  OwnRequest own;
  requireObserver();
  if (CORBA::is_nil(watcher)) throw CORBA::BAD_PARAM(0, CORBA::COMPLETED_NO);
  std::uint64_t id = monitor_->subscribe(watcher, fromSequence);
  // 0 is never a subscription: it is the monitor's answer that it takes no more observers.
  if (id == 0) throw CORBA::IMP_LIMIT(0, CORBA::COMPLETED_NO);
  return id;
}

void MonitorServant::unsubscribe(CORBA::ULongLong subscription) {
  OwnRequest own;
  requireObserver();
  // The result is dropped, so an id the monitor does not find raises nothing here.
  monitor_->unsubscribe(subscription);
}

PelorusMonitor::GatewayStatus* MonitorServant::status() {
  OwnRequest own;
  requireObserver();
  // The _var frees the half-filled struct if a conversion below throws; _retn then passes
  // ownership to the ORB.
  PelorusMonitor::GatewayStatus_var s = new PelorusMonitor::GatewayStatus;
  s->controller = identity_.controller.c_str();
  s->host = identity_.host.c_str();
  s->version = PELORUS_VERSION;
  s->epoch = ::Monitor::epoch();
  const auto session = controller_.sessionFacts();
  s->connected = session.connected;
  s->sessionIdentity = wide(session.identity);
  s->connectedSince = session.connected ? msSince1970(session.since) : 0;
  const auto& all = request_counts::all();
  const auto& mine = request_counts::own();
  s->calls = all.calls.load() - mine.calls.load();
  s->failures = all.failures.load() - mine.failures.load();
  const auto counts = monitor_->counts();
  s->messages = counts.messages;
  s->observers = static_cast<CORBA::ULong>(counts.observers);
  s->liveObjects = session.liveObjects;
  s->firstHeld = counts.first;
  s->lastSequence = counts.last;
  s->controllerReference = identity_.controllerIor.c_str();
  return s._retn();
}

// Has no role check, so that a caller below observe can still learn its identity and role.
PelorusMonitor::Caller* MonitorServant::whoami() {
  OwnRequest own;
  PelorusMonitor::Caller_var c = new PelorusMonitor::Caller;
  const Caller& caller = acl::currentCaller();
  c->identity = wide(caller.identity());
  c->role = roleName(acl::currentRole());
  return c._retn();
}
