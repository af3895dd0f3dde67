// PublicationServer: the CORBA side of one run. Its ORB thread publishes the
// controller at kel.kel/HOST.Server/NAME.Controller and serves until stop(). It logs and
// asks for the stop through the host it is given; what it publishes, and how, is handed
// down to it.
#pragma once

#include <omniORB4/CORBA.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include <win/types.h>

#include "monitor/monitor_settings.h"
#include "naming.h"
#include "objects/controller_servant.h"
#include "objects/name_field.h"
#include "publication_host.h"

class MonitorBinding;

// How the publication behaves, handed down by the host (the defaults are a gateway's
// without settings).
struct PublicationSettings {
  // While serving, how often the name is checked and bound again if it went missing (0:
  // never).
  std::chrono::seconds rebindInterval{30};
  // The bound on each naming call (0: the ORB's own).
  std::chrono::milliseconds namingTimeout{5000};
  // How long a stop waits for the calls to clients under way (0: no limit).
  std::chrono::milliseconds stopTimeout{5000};
  ControllerSettings controller;
  MonitorSettings monitor;
};

// What one run publishes: the controller name and the ProgID (each under
// kNameFieldSize), whether an existing binding of the name is replaced, and the ORB's
// argument table (program path or service name first), from which ORB_init takes its
// own options and which it may rearrange. The texts and the table are the host's and
// stay until the run has stopped.
struct PublicationRequest {
  const char* controllerName = nullptr;
  const char* progId = nullptr;
  bool force = false;
  int orbArgCount = 0;
  char** orbArgs = nullptr;
};

class PublicationServer {
 public:
  static inline const PublicationSettings kDefaultSettings{};

  // The settings are the host's, read where they are used: they outlive the server and
  // are filled in before it starts or removes a name.
  explicit PublicationServer(PublicationHost& host,
                             const PublicationSettings& settings = kDefaultSettings);
  virtual ~PublicationServer();
  PublicationServer(const PublicationServer&) = delete;
  PublicationServer& operator=(const PublicationServer&) = delete;

  HRESULT start(const PublicationRequest& request);
  HRESULT stop();
  // force: a controller that still answers loses its name too ("/Force" before
  // "/UnregName"); a run's own stop removes only a binding to its own controller.
  HRESULT unregisterName(const char* name, bool force = false);
  // The name is one the naming path can hold ("Invalid name : %s" logged otherwise).
  HRESULT checkName(const char* name);

  // The name is bound and the ORB thread has not ended yet.
  bool isRunning() const;
  // The last run's ORB thread ended by an exception: it never published, or it failed
  // while serving. Read after stop() or once the thread has ended.
  bool runFailed() const;

 private:
  // Where a run is. start() (the run thread) moves idle to starting; everything after is
  // moved by the ORB thread: starting to serving once the name is bound, serving to
  // closing when the ORB's run returns, and starting or closing to idle as its last step.
  enum class Phase { idle, starting, serving, closing };

  static void orbThread(void* self);
  void serve();
  // The run's ORB, from the argument table and the gateway's defaults.
  void initOrb();
  // Runs the ORB with housekeep beside it, unless a stop came first.
  void runOrb(CosNaming::NamingContext_ptr root, CORBA::Object_ptr controller,
              ControllerServant& servant);
  // While the run serves: reclaims the objects nobody has called for the idle time, also
  // when their client calls nothing at all, and every rebindInterval makes sure that the
  // name is bound, binding it again when it is missing (a naming service restarted
  // without its data), never replacing a binding that exists.
  void housekeep(CosNaming::NamingContext_ptr root, CORBA::Object_ptr controller,
                 ControllerServant& servant);
  // Whether the naming service answered the bound-name check (a failed call is tried once
  // more).
  bool keepNameBound(CosNaming::NamingContext_ptr root, CORBA::Object_ptr controller);
  // The first step of a stop: no event reaches a client from here, and those already
  // calling one end before the ORB is destroyed under them.
  void stopCallbacks();
  // Logs once for each run of connections refused because every descriptor was in use.
  void reportRefusals();
  void markFailed();
  // The end of the ORB thread: a failed run's ORB destroyed, the stop asked for, idle.
  void endRun();
  // Moves the phase and wakes whoever waits on it.
  void enter(Phase phase);
  bool serving() const { return phase_ == Phase::serving || phase_ == Phase::closing; }
  naming::Calls namingCalls() const { return {host_, settings_.namingTimeout}; }

  PublicationHost& host_;
  const PublicationSettings& settings_;
  // Written by start() before the ORB thread exists, read-only while it runs.
  char controllerName_[kNameFieldSize] = {};
  char progId_[kNameFieldSize] = {};
  bool force_ = false;
  int orbArgCount_ = 0;
  char** orbArgs_ = nullptr;

  // The state below is guarded by mutex_; changed_ wakes stop(), the destructor and
  // housekeep when it moves.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Phase phase_ = Phase::idle;
  bool orbLive_ = false;     // the run's ORB is initialised and not yet destroyed
  bool published_ = false;   // the name is bound and not yet removed by stop()
  bool runFailed_ = false;
  bool stopAsked_ = false;   // a stop came: the ORB thread does not start serving after it

  // Set by the ORB thread; read by stop() once the phase is serving.
  CORBA::ORB_var orb_;
  // The naming service the run bound its name in (its reference), so that the removal
  // goes to the same one even when ORB options on the command line named it.
  std::string namingService_;
  // The published controller's reference: the removal takes only a binding to it.
  std::string ownIor_;
  // The run's monitor while it serves; read by the name check.
  MonitorBinding* monitor_ = nullptr;
  // When housekeep last saw a refused connection (housekeep's thread only).
  std::optional<std::chrono::steady_clock::time_point> lastRefusal_;
};
