#include "naming.h"

#include <win/process.h>

#include "bridge/exception_text.h"
#include "monitor_binding.h"
#include "tls_loader.h"

namespace naming {
namespace {

// The context named (id, kind) below parent: created, or the one already there.
CosNaming::NamingContext_ptr contextLevel(const Calls& calls,
                                          CosNaming::NamingContext_ptr parent, const char* id,
                                          const char* kind) {
  CosNaming::Name n = component(id, kind);
  try {
    CosNaming::NamingContext_ptr created = parent->bind_new_context(n);
    calls.bound(created);
    return created;
  } catch (const CosNaming::NamingContext::AlreadyBound&) {
    CORBA::Object_var existing = parent->resolve(n);
    calls.bound(existing);
    CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(existing);
    if (CORBA::is_nil(context)) {
      TRACE_ERROR("the naming level %s.%s is bound to an object that is no context", id, kind);
      calls.host.log("Failed to narrow naming context.");
      throw;
    }
    calls.bound(context);
    return context._retn();
  }
}

// Whether what is bound at path answers as a live object within the naming timeout. A
// gone, stopped or unreachable process does not; neither does one that lost the object.
bool answers(const Calls& calls, CORBA::Object_ptr bound) {
  try {
    calls.bound(bound);
    return !bound->_non_existent();
  } catch (const CORBA::SystemException& e) {
    TRACE_INFO("the bound controller does not answer: %s", exceptionText(e).c_str());
    return false;
  }
}

enum class Removal { remove, successor, running };

// What the removal may do with what is bound at path. With ownIor (a run's own stop) only
// a binding to that object goes: a "/Force" successor's stays, and that is no failure.
// Without it (the "/UnregName" action) a controller that still answers stays unless the
// action is forced: a live instance would bind its name again anyway.
Removal removalOf(const Calls& calls, CORBA::ORB_ptr orb, CosNaming::NamingContext_ptr root,
                  const CosNaming::Name& path, const Unbinding& what) {
  CORBA::Object_var bound = root->resolve(path);  // NotFound: nothing to remove
  if (!what.ownIor.empty()) {
    CORBA::Object_var own = orb->string_to_object(what.ownIor.c_str());
    return own->_is_equivalent(bound) ? Removal::remove : Removal::successor;
  }
  if (what.force || !answers(calls, bound)) return Removal::remove;
  return Removal::running;
}

void destroyQuietly(CORBA::ORB_ptr orb) {
  if (CORBA::is_nil(orb)) return;
  try {
    orb->destroy();
  } catch (...) {
    TRACE_WARNING("the removal's ORB did not close: %s", currentExceptionText().c_str());
  }
}

}  // namespace

void Calls::bound(CORBA::Object_ptr obj) const {
  if (!CORBA::is_nil(obj) && timeout.count() > 0)
    omniORB::setClientCallTimeout(obj, static_cast<CORBA::ULong>(timeout.count()));
}

CosNaming::NamingContext_ptr rootContext(const Calls& calls, CORBA::Object_ptr obj) {
  calls.bound(obj);  // the narrow may ask the service itself
  CosNaming::NamingContext_ptr root = CosNaming::NamingContext::_narrow(obj);
  calls.bound(root);
  return root;
}

bool controllerBound(CosNaming::NamingContext_ptr root, const char* name) {
  try {
    CORBA::Object_var obj = root->resolve(controllerPath(name));
    return true;
  } catch (const CosNaming::NamingContext::NotFound&) {
    return false;
  }
}

CosNaming::Name controllerPath(const char* name) {
  return controllerPath(computerName().c_str(), name);
}

void bindController(const Calls& calls, CosNaming::NamingContext_ptr root,
                    CORBA::Object_ptr controller, const char* name, bool force) {
  CosNaming::NamingContext_var kel = contextLevel(calls, root, kRootId, kRootKind);
  CosNaming::NamingContext_var server =
      contextLevel(calls, kel, computerName().c_str(), kServerKind);
  CosNaming::Name leaf = component(name, kControllerKind);
  try {
    server->bind(leaf, controller);
  } catch (const CosNaming::NamingContext::AlreadyBound&) {
    TRACE_INFO("%s is bound already; %s", name, force ? "taken over (/Force)" : "refused");
    if (!force) throw;
    server->rebind(leaf, controller);
  }
}

HRESULT unbindController(const Calls& calls, const Unbinding& what) {
  const char* name = what.name;
  CORBA::ORB_var orb;
  HRESULT hr = E_FAIL;
  try {
    int argc = 0;
    orb = initOrbLoadingTls(argc, nullptr);  // the same ssl* settings as the run's ORB
    CORBA::Object_var obj = what.namingIor.empty()
                                ? orb->resolve_initial_references("NameService")
                                : orb->string_to_object(what.namingIor.c_str());
    CosNaming::NamingContext_var root = rootContext(calls, obj);
    if (CORBA::is_nil(root)) throw CORBA::OBJECT_NOT_EXIST();
    CosNaming::Name path = controllerPath(name);
    switch (removalOf(calls, orb, root, path, what)) {
      case Removal::remove:
        root->unbind(path);
        monitor_binding::unbindBeside(root, name);
        hr = S_OK;
        break;
      case Removal::successor:
        TRACE_INFO("the name %s is bound to a successor (/Force): left to it", name);
        hr = S_OK;
        break;
      case Removal::running:
        calls.host.log("The name's controller is still running: stop it instead (/Force removes "
                 "the name anyway). : %s", name);
        break;
    }
  } catch (...) {
    TRACE_ERROR("removing the name %s failed: %s", name, currentExceptionText().c_str());
    calls.host.log("Failed to unregister the name. : %s", name);
  }
  // A removal must not leave its own ORB running, whatever its outcome.
  if (!what.keepOrb) destroyQuietly(orb);
  return hr;
}

}  // namespace naming
