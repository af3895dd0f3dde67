#include "publication_server.h"

#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <win/thread.h>

#include "accept_guard.h"
#include "caller_interceptor.h"
#include "bridge/exception_text.h"
#include "metrics/gateway.h"
#include "monitor_binding.h"
#include "naming.h"
#include "objects/event_sink.h"
#include "orb_defaults.h"
#include "tls_loader.h"

PublicationServer::PublicationServer(PublicationHost& host, const PublicationSettings& settings)
    : host_(host), settings_(settings) {}

PublicationServer::~PublicationServer() {
  // A stop that came while the ORB thread was still binding found nothing to stop; wait
  // here for that thread to bind (then stop it) or fail, so no thread outlives us.
  std::unique_lock lock(mutex_);
  while (phase_ != Phase::idle) {
    if (serving()) {
      lock.unlock();
      stop();
      lock.lock();
    } else {
      changed_.wait(lock);
    }
  }
  orb_ = CORBA::ORB::_nil();
}

void PublicationServer::enter(Phase phase) {
  // Moved under the lock, so a waiter that has just found the old phase cannot miss the
  // wake-up.
  std::lock_guard lock(mutex_);
  phase_ = phase;
  changed_.notify_all();
}

bool PublicationServer::isRunning() const {
  std::lock_guard lock(mutex_);
  return serving();
}

bool PublicationServer::runFailed() const {
  std::lock_guard lock(mutex_);
  return runFailed_;
}

HRESULT PublicationServer::start(const PublicationRequest& request) {
  const char* name = request.controllerName;
  const char* progId = request.progId;
  {
    // A thread still starting counts as running: a second one would share the fields.
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::idle || !name || !progId) return E_FAIL;
  }
  HRESULT hr = checkName(name);
  if (FAILED(hr)) return hr;
  // The fields hold 255 characters: a longer text is refused before anything is copied,
  // never cut or overrun (the run's argument rule has refused it already).
  if (std::strlen(name) >= sizeof controllerName_ || std::strlen(progId) >= sizeof progId_)
    return E_INVALIDARG;
  std::strcpy(controllerName_, name);
  std::strcpy(progId_, progId);
  force_ = request.force;
  orbArgCount_ = request.orbArgCount;
  orbArgs_ = request.orbArgs;
  {
    std::lock_guard lock(mutex_);
    runFailed_ = false;
    stopAsked_ = false;
    phase_ = Phase::starting;
  }
  // A thread that cannot start would leave the run waiting for a stop that never comes.
  if (_beginthread(&PublicationServer::orbThread, 0, this) == static_cast<std::uintptr_t>(-1)) {
    enter(Phase::idle);
    return E_FAIL;
  }
  return S_OK;
}

void PublicationServer::orbThread(void* self) {
  static_cast<PublicationServer*>(self)->serve();
}

namespace {

// Every client connection holds a descriptor: the ORB may use all the system lets the
// process have, not just the soft limit's usual 1024.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Settings as ORB_init takes them: pairs of pointers into `settings`, ended by a null pair.
std::unique_ptr<const char* [][2]> optionTable(const std::vector<orb_defaults::Setting>& settings) {
  auto table = std::make_unique<const char* [][2]>(settings.size() + 1);
  for (std::size_t i = 0; i < settings.size(); ++i) {
    table[i][0] = settings[i].first.c_str();
    table[i][1] = settings[i].second.c_str();
  }
  return table;
}

}  // namespace

void PublicationServer::initOrb() {
  // The gateway's own settings for those the user did not give.
  const auto settings = orb_defaults::missing(orbArgCount_, orbArgs_);
  auto options = optionTable(settings);
  orb_ = initOrbLoadingTls(orbArgCount_, orbArgs_, options.get());
  caller_interceptor::install();
  std::lock_guard lock(mutex_);
  orbLive_ = true;
}

void PublicationServer::serve() {
  raiseDescriptorLimit();
  accept_guard::arm();
  EventSink::openCallbacks();  // closed by the stop of a run before
  try {
    initOrb();
    CORBA::Object_var obj = orb_->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(obj);
    if (CORBA::is_nil(poa)) throw CORBA::OBJECT_NOT_EXIST();

    auto* servant = new ControllerServant;
    PortableServer::ServantBase_var owner = servant;  // the POA keeps its own reference
    servant->init(progId_, settings_.controller);
    KelProv::Controller_var controller = servant->_this();
    std::optional<MonitorBinding> monitor;
    monitor.emplace(host_, poa, *servant, orb_, controller, controllerName_, settings_.monitor);

    obj = orb_->resolve_initial_references("NameService");
    CosNaming::NamingContext_var root = naming::rootContext(namingCalls(), obj);
    if (CORBA::is_nil(root)) throw CORBA::OBJECT_NOT_EXIST();
    naming::bindController(namingCalls(), root, controller, controllerName_, force_);
    metrics::namingBinds.add();
    monitor->bind(root);
    monitor_ = &*monitor;
    CORBA::String_var rootIor = orb_->object_to_string(root);
    namingService_ = rootIor.in();
    CORBA::String_var ownIor = orb_->object_to_string(controller);
    ownIor_ = ownIor.in();
    // Activated only now: a client that found the name earlier waits instead of failing.
    // Still starting meanwhile, so a stop that came during the publication waits for the
    // activation instead of shutting the ORB down under it.
    PortableServer::POAManager_var manager = poa->the_POAManager();
    manager->activate();
    {
      std::lock_guard lock(mutex_);
      published_ = true;
      phase_ = Phase::serving;
      changed_.notify_all();
    }
    host_.published();
    runOrb(root, controller, *servant);
    monitor_ = nullptr;
    monitor->close();
    {
      std::lock_guard lock(mutex_);
      orbLive_ = false;
    }
    orb_->destroy();
  } catch (const CosNaming::NamingContext::AlreadyBound&) {
    markFailed();
    host_.log("The specified name was already registered. : %s", controllerName_);
  } catch (...) {
    markFailed();
    TRACE_ERROR("publication of %s failed: %s", controllerName_, currentExceptionText().c_str());
    host_.log("Caught exception.");
  }
  endRun();
}

void PublicationServer::runOrb(CosNaming::NamingContext_ptr root, CORBA::Object_ptr controller,
                               ControllerServant& servant) {
  {
    std::lock_guard lock(mutex_);
    if (stopAsked_) return;
  }
  std::thread keeper([&] { housekeep(root, controller, servant); });
  // The keeper ends when the phase leaves serving, however the ORB's run ends.
  struct Closing {
    PublicationServer& server;
    std::thread& keeper;
    ~Closing() {
      server.enter(Phase::closing);
      keeper.join();
    }
  } closing{*this, keeper};
  orb_->run();
}

void PublicationServer::markFailed() {
  std::lock_guard lock(mutex_);
  runFailed_ = true;
}

void PublicationServer::endRun() {
  // A failed publication destroys its ORB too, so nothing it started keeps running.
  bool live;
  {
    std::lock_guard lock(mutex_);
    live = std::exchange(orbLive_, false);
  }
  if (live) {
    try {
      orb_->destroy();
    } catch (...) {
      TRACE_WARNING("the failed run's ORB did not close: %s", currentExceptionText().c_str());
    }
  }
  host_.requestStop();
  // The last touch of the server: the destructor returns only after this lock is let go.
  enter(Phase::idle);
}

void PublicationServer::housekeep(CosNaming::NamingContext_ptr root, CORBA::Object_ptr controller,
                                  ControllerServant& servant) {
  using Clock = std::chrono::steady_clock;
  // The sweep itself runs at most every quarter of the idle time; the tick only offers it.
  constexpr std::chrono::seconds tick(1);
  const std::chrono::seconds rebind = settings_.rebindInterval;
  auto nextCheck = Clock::now() + rebind;
  // Checks in a row that found no naming service. One is a restart under way; from the
  // second the failure lasts, and it is logged once, as is its end.
  int failedChecks = 0;
  std::unique_lock lock(mutex_);
  while (!changed_.wait_for(lock, tick, [this] { return phase_ != Phase::serving; })) {
    lock.unlock();
    servant.sweepIdle();
    reportRefusals();
    if (rebind.count() != 0 && Clock::now() >= nextCheck) {
      nextCheck = Clock::now() + rebind;
      if (keepNameBound(root, controller)) {
        if (failedChecks >= 2) host_.log("The naming service answers again. : %s", controllerName_);
        failedChecks = 0;
      } else if (++failedChecks == 2) {
        host_.log("The name cannot be checked: the naming service does not answer. : %s",
                  controllerName_);
      }
    }
    lock.lock();
  }
}

bool PublicationServer::keepNameBound(CosNaming::NamingContext_ptr root,
                                      CORBA::Object_ptr controller) {
  // A naming service that restarted left our connection to its old process dead: the
  // first call fails on it, and one made at once goes on a new connection.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    try {
      if (!naming::controllerBound(root, controllerName_)) {
        naming::bindController(namingCalls(), root, controller, controllerName_, false);
        metrics::namingBinds.add();
        metrics::namingRebinds.add();
        host_.log("The name was registered again. : %s", controllerName_);
      }
      if (monitor_) monitor_->check(root, controller);
      return true;
    } catch (const CosNaming::NamingContext::AlreadyBound&) {
      // Bound meanwhile by someone else: theirs stays, and the service answered.
      TRACE_WARNING("the name %s was bound by another meanwhile", controllerName_);
      return true;
    } catch (...) {
      metrics::namingFailures.add();
      TRACE_WARNING("checking the name %s failed (attempt %d): %s", controllerName_, attempt,
                    currentExceptionText().c_str());
    }
  }
  return false;
}

void PublicationServer::reportRefusals() {
  if (!accept_guard::takeRefusal()) return;
  // Once for each run of refusals: a flood that goes on is one line, not one a second.
  auto now = std::chrono::steady_clock::now();
  bool quiet = !lastRefusal_ || now - *lastRefusal_ > std::chrono::minutes(1);
  lastRefusal_ = now;
  if (!quiet) return;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  std::string count = std::to_string(limit.rlim_cur);
  host_.log("Connections were refused: every file descriptor is in use. : %s", count.c_str());
}

HRESULT PublicationServer::stop() {
  bool wasServing;
  {
    // A run still publishing ends as soon as its (time-bounded) naming calls return.
    std::unique_lock lock(mutex_);
    stopAsked_ = true;
    changed_.wait(lock, [this] { return phase_ != Phase::starting; });
    wasServing = serving();
  }
  if (wasServing) {
    stopCallbacks();
    try {
      orb_->shutdown(false);
    } catch (const CORBA::Exception& e) {
      // The ORB thread ended on its own meanwhile; it moves to idle itself.
      TRACE_DETAIL("ORB shutdown: %s", exceptionText(e).c_str());
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return phase_ == Phase::idle; });
  }
  {
    // A run that saw the stop before serving has ended by now, but its name is bound.
    std::lock_guard lock(mutex_);
    if (!std::exchange(published_, false)) return E_FAIL;
  }
  unregisterName(controllerName_);
  return S_OK;
}

void PublicationServer::stopCallbacks() {
  // Bounded as the whole stop is: past that limit the process ends anyway (0: none).
  if (!EventSink::closeCallbacks(settings_.stopTimeout))
    TRACE_WARNING("calls to clients were still under way when the ORB went down");
}

HRESULT PublicationServer::unregisterName(const char* name, bool force) {
  if (!name) return E_INVALIDARG;
  HRESULT hr = checkName(name);
  if (FAILED(hr)) return hr;
  naming::Unbinding what;
  what.name = name;
  what.namingIor = namingService_;
  what.force = force;
  {
    std::lock_guard lock(mutex_);
    what.keepOrb = orbLive_;
  }
  // Our own name goes only while it still names our controller; another is removed as
  // asked.
  if (!ownIor_.empty() && std::strcmp(name, controllerName_) == 0) what.ownIor = ownIor_;
  return naming::unbindController(namingCalls(), what);
}

HRESULT PublicationServer::checkName(const char* name) {
  if (std::strchr(name, '/')) {
    host_.log("Invalid name : %s", name);
    return E_INVALIDARG;
  }
  return S_OK;
}
