// PublicationServer: the CORBA side of one run. Its ORB thread publishes the
// controller at kel.kel/HOST.Server/NAME.Controller and serves until stop(). It logs,
// asks for the stop and takes its ORB arguments through the host it is given.
#pragma once

#include <omniORB4/CORBA.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <win/types.h>

#include "objects/name_field.h"
#include "publication_host.h"

class ControllerServant;
class MonitorBinding;

class PublicationServer {
 public:
  explicit PublicationServer(PublicationHost& host);
  virtual ~PublicationServer();
  PublicationServer(const PublicationServer&) = delete;
  PublicationServer& operator=(const PublicationServer&) = delete;

  HRESULT start(const char* name, const char* progId, int force);
  HRESULT stop();
  HRESULT unregisterName(const char* name);
  HRESULT checkName(const char* name);

  bool isRunning() const { return running_.load(); }
  // The last run's ORB thread ended by an exception: it never published, or it failed
  // while serving. Read after stop() or once the thread has ended.
  bool runFailed() const { return runFailed_.load(); }

 private:
  static void orbThread(void* self);
  void serve();
  // While the run serves: reclaims the objects nobody has called for the idle time, also
  // when their client calls nothing at all, and checks every PELORUS_REBIND_SECONDS
  // (default 30, 0 never) that the name is bound, binding it again when it is missing (a
  // naming service restarted without its data), never replacing a binding that exists.
  void housekeep(CosNaming::NamingContext_ptr root, CORBA::Object_ptr controller,
                 ControllerServant& servant);
  // Whether the naming service answered the check (a failed call is tried once more).
  bool checkName(CosNaming::NamingContext_ptr root, CORBA::Object_ptr controller);
  // The first step of a stop: no event reaches a client from here, and those already
  // calling one end before the ORB is destroyed under them.
  void stopCallbacks();
  // Logs once for each run of connections refused because every descriptor was in use.
  void reportRefusals();
  // Sets a field that stop() or the destructor may be waiting on, and wakes them.
  template <class T>
  void announce(std::atomic<T>& field, T value);

  PublicationHost& host_;
  char controllerName_[kNameFieldSize] = {};
  char progId_[kNameFieldSize] = {};
  int force_ = 0;
  // Written by the ORB thread (through announce) and waited on by stop() and the
  // destructor; atomic so that isRunning() reads it without the lock.
  std::atomic<int> running_{0};
  // The ORB thread exists (from start() until its last statement) / the run's ORB is
  // initialised and not yet destroyed.
  std::atomic<bool> threadActive_{false};
  std::mutex stateMutex_;
  std::condition_variable stateChanged_;
  std::atomic<bool> orbLive_{false};
  CORBA::ORB_var orb_;
  // The naming service the run bound its name in (its reference), so that the removal
  // goes to the same one even when ORB options on the command line named it.
  std::string namingService_;
  // The published controller's reference: the removal takes only a binding to it.
  std::string ownIor_;
  // The name is bound and not yet removed by stop().
  std::atomic<bool> published_{false};
  std::atomic<bool> runFailed_{false};
  // A stop came: the ORB thread does not start serving after it.
  std::atomic<bool> stopRequested_{false};
  // Wakes housekeep's wait when the run ends.
  std::mutex keeperMutex_;
  std::condition_variable keeperWake_;
  bool keeperEnding_ = false;
  // The run's monitor while it serves; read by the name check.
  MonitorBinding* monitor_ = nullptr;
  // When housekeep last saw a refused connection.
  std::optional<std::chrono::steady_clock::time_point> lastRefusal_;
};
