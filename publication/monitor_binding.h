// The run's monitor: served by the run's ORB, fed by every event sink, bound as
// kel.kel/HOST.Server/NAME.Monitor beside the controller and removed with it.
#pragma once

#include <omniORB4/CORBA.h>

#include <memory>
#include <string>

#include "publication_host.h"

class ControllerServant;
class Monitor;
struct MonitorSettings;

class MonitorBinding {
 public:
  // Activates the monitor on poa and taps the event sinks.
  MonitorBinding(PublicationHost& host, PortableServer::POA_ptr poa, ControllerServant& servant,
                 CORBA::ORB_ptr orb, CORBA::Object_ptr controller, const char* name,
                 const MonitorSettings& settings);
  ~MonitorBinding();  // close()
  MonitorBinding(const MonitorBinding&) = delete;
  MonitorBinding& operator=(const MonitorBinding&) = delete;

  // Binds the monitor's leaf beside the controller's, replacing whatever was there: the
  // controller's name is ours once it is bound. A failure is traced, not raised.
  void bind(CosNaming::NamingContext_ptr root);
  // The name check: binds the leaf again when it is missing, and logs (once while it
  // lasts) a controller name bound to an object this run does not serve.
  void check(CosNaming::NamingContext_ptr root, CORBA::Object_ptr controller);
  // The stop: no sink taps the monitor any more and every delivery has ended. After the
  // callbacks were closed, before the ORB goes.
  void close();

 private:
  PublicationHost& host_;
  std::string name_;
  std::shared_ptr<Monitor> monitor_;
  CORBA::Object_var reference_;
  bool foreignLogged_ = false;
  bool closed_ = false;
};

namespace monitor_binding {
// Removes NAME.Monitor below root if bound: with the controller's name, by its remover.
void unbindBeside(CosNaming::NamingContext_ptr root, const char* name);
}  // namespace monitor_binding
