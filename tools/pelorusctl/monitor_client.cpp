/*
 * Asks the monitor bound beside a controller whether its gateway serves the very object that the
 * controller's name is bound to, and shows the monitor's status as text or JSON. The check
 * compares the reference given in the status with the bound one: a mismatch is foreign, while a
 * monitor that cannot be asked leaves the outcome unchecked. Times arrive as milliseconds since
 * 1970 and are shown in UTC.
 */
#include "monitor_client.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "bridge/exception_text.h"
#include "publication/naming_path.h"
#include "wide.h"

// Only the kind of the last component changes, so the monitor is looked for in the controller's
// own context. The name must have at least one component, or the index would wrap.
CosNaming::Name monitorName(const ControllerPath& path) {
  CosNaming::Name name = path.toName();
  name[name.length() - 1].kind = naming::kMonitorKind;
  return name;
}

Vouching vouchingOf(CORBA::Object_ptr bound, CORBA::Object_ptr controller, CORBA::ULong timeoutMs) {
  if (CORBA::is_nil(bound)) return {Vouching::kNoMonitor, ""};
  try {
    // Unchecked, because an ordinary narrow may itself call the server, and that call would go out
    // before the timeout below is set.
    PelorusMonitor::Monitor_var monitor = PelorusMonitor::Monitor::_unchecked_narrow(bound);
    if (timeoutMs) omniORB::setClientCallTimeout(monitor, timeoutMs);
    PelorusMonitor::GatewayStatus_var s = monitor->status();
    int argc = 0;
    CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr);  // this process's ORB
    CORBA::Object_var served = orb->string_to_object(s->controllerReference.in());
    if (served->_is_equivalent(controller)) return {Vouching::kVouched, ""};
    return {Vouching::kForeign, std::string("its gateway's monitor serves another controller object (") +
                                    s->host.in() + "/" + s->controller.in() + ")"};
  } catch (const CORBA::NO_PERMISSION&) {
    // Caught ahead of CORBA::Exception, its base, so a refusal is not reported as a monitor that
    // does not answer.
    return {Vouching::kUnchecked, "the monitor refuses this caller"};
  } catch (const CORBA::Exception& e) {
    return {Vouching::kUnchecked, "the monitor does not answer (" + exceptionText(e) + ")"};
  }
}

const char* vouchingName(const Vouching& v) {
  switch (v.outcome) {
    case Vouching::kVouched: return "vouched";
    case Vouching::kForeign: return "foreign";
    case Vouching::kNoMonitor: return "none";
    case Vouching::kUnchecked: break;
  }
  // Reached for kUnchecked. The switch has no default, so a compiler can warn when a new outcome
  // is not named.
  return "unchecked";
}

std::uint64_t nowMs() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Splits the value into whole seconds and a rest: 1500 gives 1 and 500, shown as 1970-01-01
// 00:00:01.500 UTC.
std::string wallText(std::uint64_t ms) {
  if (ms == 0) return "-";
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[48];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  std::snprintf(text + n, sizeof text - n, ".%03u UTC", static_cast<unsigned>(ms % 1000));
  return text;
}

std::string statusText(const PelorusMonitor::GatewayStatus& s) {
  std::string session = s.connected ? "connected since " + wallText(s.connectedSince) : "not connected";
  const std::string who = fromWide(s.sessionIdentity.in());
  if (s.connected && !who.empty()) session += " by " + who;
  auto n = [](auto v) { return std::to_string(v); };
  return std::string("controller  ") + s.host.in() + "/" + s.controller.in() + "\n" +
         "version     " + s.version.in() + "\n" +
         "started     " + wallText(s.epoch) + " (epoch " + n(s.epoch) + ")\n" +
         "session     " + session + "\n" +
         "calls       " + n(s.calls) + " (" + n(s.failures) + " failed)\n" +
         "messages    " + n(s.messages) + " (held #" + n(s.firstHeld) + "..#" + n(s.lastSequence) + ")\n" +
         "observers   " + n(s.observers) + "\n" +
         "objects     " + n(s.liveObjects);
}

// Times stay raw numbers here, with the start also as text. The cast makes connected a JSON true
// or false whatever type the mapping gives CORBA::Boolean.
nlohmann::json statusJson(const PelorusMonitor::GatewayStatus& s) {
  return {{"controller", s.controller.in()},
          {"host", s.host.in()},
          {"version", s.version.in()},
          {"epoch", s.epoch},
          {"started", wallText(s.epoch)},
          {"connected", static_cast<bool>(s.connected)},
          {"sessionIdentity", fromWide(s.sessionIdentity.in())},
          {"connectedSince", s.connectedSince},
          {"calls", s.calls},
          {"failures", s.failures},
          {"messages", s.messages},
          {"observers", s.observers},
          {"liveObjects", s.liveObjects},
          {"firstHeld", s.firstHeld},
          {"lastSequence", s.lastSequence}};
}
