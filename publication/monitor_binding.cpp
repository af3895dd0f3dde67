#include "monitor_binding.h"

#include <omniORB4/omniInterceptors.h>

#include <atomic>
#include <chrono>
#include <utility>

#include "bridge/exception_text.h"
#include "monitor/monitor.h"
#include "monitor/monitor_servant.h"
#include "monitor/request_counts.h"
#include "naming.h"
#include "objects/controller_servant.h"
#include "objects/env_setting.h"
#include "objects/event_sink.h"

namespace {

constexpr unsigned long kMaxMs = 24ul * 3600 * 1000;

// Every monitor setting, read in this one place.
MonitorSettings settingsFromEnvironment() {
  MonitorSettings s;
  s.ringMessages = envSetting("PELORUS_MONITOR_RING_MESSAGES", s.ringMessages, 10000000);
  s.ringBytes = envSetting("PELORUS_MONITOR_RING_BYTES", s.ringBytes, 1ul << 32);
  s.queueMessages = envSetting("PELORUS_MONITOR_QUEUE_MESSAGES", s.queueMessages, 10000000);
  if (s.queueMessages == 0) s.queueMessages = 1;
  s.maxObservers = envSetting("PELORUS_MONITOR_MAX_OBSERVERS", s.maxObservers, 4096);
  // Deliveries always have a call timeout: a stop waits for the one under way.
  unsigned long callMs = envSetting("PELORUS_EVENT_CALL_TIMEOUT_MS", 5000, kMaxMs);
  s.callTimeout = std::chrono::milliseconds(callMs ? callMs : 5000);
  s.dropAfter = std::chrono::milliseconds(envSetting("PELORUS_MONITOR_DROP_MS", 30000, kMaxMs));
  return s;
}

CORBA::Boolean requestCounted(omni::omniInterceptors::serverReceiveRequest_T::info_T&) {
  request_counts::all().calls.fetch_add(1, std::memory_order_relaxed);
  return true;
}
CORBA::Boolean failureCounted(omni::omniInterceptors::serverSendException_T::info_T&) {
  request_counts::all().failures.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void countRequests() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  omni::omniInterceptors* interceptors = omniORB::getInterceptors();
  interceptors->serverReceiveRequest.add(&requestCounted);
  interceptors->serverSendException.add(&failureCounted);
}

}  // namespace

MonitorBinding::MonitorBinding(PublicationHost& host, PortableServer::POA_ptr poa,
                               ControllerServant& servant, CORBA::ORB_ptr orb,
                               CORBA::Object_ptr controller, const char* name)
    : host_(host), name_(name), monitor_(std::make_shared<Monitor>(settingsFromEnvironment())) {
  countRequests();
  CORBA::String_var ior = orb->object_to_string(controller);
  auto* served = new MonitorServant(monitor_, servant,
                                    {name_, naming::computerName(), ior.in()});
  PortableServer::ServantBase_var owner = served;  // the POA keeps its own reference
  PortableServer::ObjectId_var id = poa->activate_object(served);
  reference_ = poa->id_to_reference(id.in());
  EventSink::setTap(monitor_);
}

MonitorBinding::~MonitorBinding() { close(); }

void MonitorBinding::close() {
  if (std::exchange(closed_, true)) return;
  EventSink::setTap(nullptr);
  monitor_->close();
}

void MonitorBinding::bind(CosNaming::NamingContext_ptr root) {
  // A failure is not the run's: the name check binds the leaf again later.
  try {
    root->rebind(naming::monitorPath(naming::computerName().c_str(), name_.c_str()), reference_);
  } catch (const CORBA::Exception& e) {
    TRACE_WARNING("the monitor of %s was not bound: %s", name_.c_str(), exceptionText(e).c_str());
  }
}

void MonitorBinding::check(CosNaming::NamingContext_ptr root, CORBA::Object_ptr controller) {
  const std::string host = naming::computerName();
  try {
    CORBA::Object_var bound = root->resolve(naming::controllerPath(host.c_str(), name_.c_str()));
    const bool foreign = !bound->_is_equivalent(controller);
    if (foreign && !foreignLogged_)
      host_.log("The controller's name is bound to an object this gateway does not serve. : %s",
                name_.c_str());
    foreignLogged_ = foreign;
    if (foreign) return;  // its monitor is not ours to bind
  } catch (const CosNaming::NamingContext::NotFound&) {
    return;  // the controller's own check binds it again, then this one the monitor
  }
  try {
    CORBA::Object_var bound = root->resolve(naming::monitorPath(host.c_str(), name_.c_str()));
    if (bound->_is_equivalent(reference_)) return;
  } catch (const CosNaming::NamingContext::NotFound&) {
  }
  bind(root);
}

namespace monitor_binding {
void unbindBeside(CosNaming::NamingContext_ptr root, const char* name) {
  try {
    root->unbind(naming::monitorPath(naming::computerName().c_str(), name));
  } catch (const CosNaming::NamingContext::NotFound&) {
  } catch (const CORBA::Exception& e) {
    TRACE_WARNING("the monitor's name %s was not removed: %s", name, exceptionText(e).c_str());
  }
}
}  // namespace monitor_binding
