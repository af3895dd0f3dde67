/*
 * Serves one Monitor beside a published controller: the constructor activates it and taps
 * EventSink, bind and check keep its name in the naming service, and close takes the tap away. The
 * constructor creates reference_, bind publishes it, and check compares it with what is bound. Two
 * interceptors, added once per process, count requests and failures.
 */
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
#include "objects/event_sink.h"

namespace {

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
  // The interceptors outlive a binding, so a second MonitorBinding adding them again would count
  // every request twice.
  if (installed.exchange(true)) return;
  omni::omniInterceptors* interceptors = omniORB::getInterceptors();
  interceptors->serverReceiveRequest.add(&requestCounted);
  interceptors->serverSendException.add(&failureCounted);
}

}  // namespace

MonitorBinding::MonitorBinding(PublicationHost& host, PortableServer::POA_ptr poa,
                               ControllerServant& servant, CORBA::ORB_ptr orb,
                               CORBA::Object_ptr controller, const char* name,
                               const MonitorSettings& settings)
    : host_(host), name_(name), monitor_(std::make_shared<Monitor>(settings)) {
  countRequests();
  CORBA::String_var ior = orb->object_to_string(controller);
  auto* served = new MonitorServant(monitor_, servant,
                                    {name_, naming::computerName(), ior.in()});
  PortableServer::ServantBase_var owner = served;  // the POA keeps its own reference
  // A POA of its own, so no key counted on from the controller's reaches the monitor.
  PortableServer::POAManager_var manager = poa->the_POAManager();
  CORBA::PolicyList policies;
  policies.length(1);
  // USER_ID allows the fixed id "Monitor" below; by default a POA generates its ids itself.
  policies[0] = poa->create_id_assignment_policy(PortableServer::USER_ID);
  // The new POA shares poa's manager, so the monitor takes requests only once that manager is
  // activated, together with the controller.
  PortableServer::POA_var own = poa->create_POA("PelorusMonitor", manager, policies);
  policies[0]->destroy();
  PortableServer::ObjectId_var id = PortableServer::string_to_ObjectId("Monitor");
  own->activate_object_with_id(id.in(), served);
  reference_ = own->id_to_reference(id.in());
  // Last, because a constructor that throws never gets its destructor run: a tap set earlier would
  // stay behind.
  EventSink::setTap(monitor_);
}

MonitorBinding::~MonitorBinding() { close(); }

void MonitorBinding::close() {
  if (std::exchange(closed_, true)) return;
  // The tap goes first; otherwise sinks could still feed a monitor already closed.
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
  // Only NotFound is handled here: other exceptions reach the caller, which counts the attempt as
  // failed.
  try {
    CORBA::Object_var bound = root->resolve(naming::controllerPath(host.c_str(), name_.c_str()));
    const bool foreign = !bound->_is_equivalent(controller);
    // Results of foreign, foreign, own, foreign log at the first and the fourth check; a missing
    // name leaves the flag as it was.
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
// A failure is only traced, so the controller's removal still reports success.
void unbindBeside(CosNaming::NamingContext_ptr root, const char* name) {
  try {
    root->unbind(naming::monitorPath(naming::computerName().c_str(), name));
  } catch (const CosNaming::NamingContext::NotFound&) {
  } catch (const CORBA::Exception& e) {
    TRACE_WARNING("the monitor's name %s was not removed: %s", name, exceptionText(e).c_str());
  }
}
}  // namespace monitor_binding
