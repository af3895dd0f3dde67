#include "publication_server.h"

#include <cstring>

#include <win/thread.h>

#include "naming.h"
#include "objects/controller_servant.h"

PublicationServer::PublicationServer(PublicationHost& host) : host(host) {}

PublicationServer::~PublicationServer() {
  // A stop that came while the ORB thread was still binding found nothing to stop; wait
  // here for that thread to bind (then stop it) or fail, so no thread outlives us.
  std::unique_lock lock(stateMutex);
  while (threadActive.load()) {
    if (running.load()) {
      lock.unlock();
      stop();
      lock.lock();
    } else {
      stateChanged.wait(lock);
    }
  }
  orb = CORBA::ORB::_nil();
}

template <class T>
void PublicationServer::announce(std::atomic<T>& field, T value) {
  // Stored under the lock, so a waiter that has just found the old value cannot miss
  // the wake-up.
  std::lock_guard lock(stateMutex);
  field.store(value);
  stateChanged.notify_all();
}

HRESULT PublicationServer::start(const char* name, const char* progId_, int force_) {
  // A thread still starting counts as running: a second one would share the fields.
  if (running.load() || threadActive.load() || !name || !progId_) return E_FAIL;
  HRESULT hr = checkName(name);
  if (FAILED(hr)) return hr;
  // The fields hold 255 characters: a longer text is refused before anything is copied,
  // never cut or overrun (the run's argument rule has refused it already).
  if (std::strlen(name) >= sizeof controllerName || std::strlen(progId_) >= sizeof progId)
    return E_INVALIDARG;
  std::strcpy(controllerName, name);
  std::strcpy(progId, progId_);
  force = force_;
  threadActive.store(true);
  // A thread that cannot start would leave the run waiting for a stop that never comes.
  if (_beginthread(&PublicationServer::orbThread, 0, this) == static_cast<std::uintptr_t>(-1)) {
    threadActive.store(false);
    return E_FAIL;
  }
  return S_OK;
}

void PublicationServer::orbThread(void* self) {
  auto* server = static_cast<PublicationServer*>(self);
  server->serve();
  // The last touch of the server: the destructor returns only after this lock is let go.
  server->announce(server->threadActive, false);
}

void PublicationServer::serve() {
  try {
    orb = CORBA::ORB_init(host.orbArgCount(), host.orbArgs(), "");
    orbLive.store(true);
    CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(obj);
    if (CORBA::is_nil(poa)) throw CORBA::OBJECT_NOT_EXIST();

    auto* servant = new ControllerServant;
    PortableServer::ServantBase_var owner = servant;  // the POA keeps its own reference
    servant->init(controllerName, progId);
    KelProv::Controller_var controller = servant->_this();

    obj = orb->resolve_initial_references("NameService");
    CosNaming::NamingContext_var root = CosNaming::NamingContext::_narrow(obj);
    if (CORBA::is_nil(root)) throw CORBA::OBJECT_NOT_EXIST();
    naming::bindController(host, root, controller, controllerName, force != 0);
    CORBA::String_var rootIor = orb->object_to_string(root);
    namingService = rootIor.in();
    announce(running, 1);

    // Activated only now: a client that found the name earlier waits instead of failing.
    PortableServer::POAManager_var manager = poa->the_POAManager();
    manager->activate();
    orb->run();
    orbLive.store(false);
    orb->destroy();
  } catch (const CosNaming::NamingContext::AlreadyBound&) {
    host.log("The specified name was already registered. : %s", controllerName);
  } catch (...) {
    host.log("Caught exception.");
  }
  // A failed publication destroys its ORB too, so nothing it started keeps running.
  if (orbLive.exchange(false)) {
    try {
      orb->destroy();
    } catch (...) {
    }
  }
  host.requestStop();
  announce(running, 0);
}

HRESULT PublicationServer::stop() {
  if (!running.load()) return E_FAIL;
  try {
    orb->shutdown(false);
  } catch (const CORBA::Exception&) {
    // The ORB thread ended on its own meanwhile; it clears running itself.
  }
  {
    std::unique_lock lock(stateMutex);
    stateChanged.wait(lock, [this] { return !running.load(); });
  }
  unregisterName(controllerName);
  return S_OK;
}

HRESULT PublicationServer::unregisterName(const char* name) {
  if (!name) return E_INVALIDARG;
  HRESULT hr = checkName(name);
  if (FAILED(hr)) return hr;
  return naming::unbindController(host, name, namingService, orbLive.load());
}

HRESULT PublicationServer::checkName(const char* name) {
  if (std::strchr(name, '/')) {
    host.log("Invalid name : %s", name);
    return E_INVALIDARG;
  }
  return S_OK;
}
