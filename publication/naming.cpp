#include "naming.h"

#include <win/process.h>

#include "bridge/exception_text.h"
#include "objects/env_setting.h"
#include "tls_transport.h"

namespace naming {
namespace {

// The context named (id, kind) below parent: created, or the one already there.
CosNaming::NamingContext_ptr contextLevel(PublicationHost& host,
                                          CosNaming::NamingContext_ptr parent, const char* id,
                                          const char* kind) {
  CosNaming::Name n = component(id, kind);
  try {
    CosNaming::NamingContext_ptr created = parent->bind_new_context(n);
    boundCalls(created);
    return created;
  } catch (const CosNaming::NamingContext::AlreadyBound&) {
    CORBA::Object_var existing = parent->resolve(n);
    boundCalls(existing);
    CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(existing);
    if (CORBA::is_nil(context)) {
      TRACE_ERROR("the naming level %s.%s is bound to an object that is no context", id, kind);
      host.log("Failed to narrow naming context.");
      throw;
    }
    boundCalls(context);
    return context._retn();
  }
}

}  // namespace

void boundCalls(CORBA::Object_ptr obj) {
  static const unsigned long timeoutMs =
      envSetting("PELORUS_NAMING_TIMEOUT_MS", 5000, 24ul * 3600 * 1000);
  if (!CORBA::is_nil(obj) && timeoutMs)
    omniORB::setClientCallTimeout(obj, static_cast<CORBA::ULong>(timeoutMs));
}

CosNaming::NamingContext_ptr rootContext(CORBA::Object_ptr obj) {
  boundCalls(obj);  // the narrow may ask the service itself
  CosNaming::NamingContext_ptr root = CosNaming::NamingContext::_narrow(obj);
  boundCalls(root);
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

void bindController(PublicationHost& host, CosNaming::NamingContext_ptr root,
                    CORBA::Object_ptr controller, const char* name, bool force) {
  CosNaming::NamingContext_var kel = contextLevel(host, root, kRootId, kRootKind);
  CosNaming::NamingContext_var server =
      contextLevel(host, kel, computerName().c_str(), kServerKind);
  CosNaming::Name leaf = component(name, kControllerKind);
  try {
    server->bind(leaf, controller);
  } catch (const CosNaming::NamingContext::AlreadyBound&) {
    TRACE_INFO("%s is bound already; %s", name, force ? "taken over (/Force)" : "refused");
    if (!force) throw;
    server->rebind(leaf, controller);
  }
}

HRESULT unbindController(PublicationHost& host, const char* name, const std::string& namingIor,
                         bool keepOrb, const std::string& ownIor) {
  CORBA::ORB_var orb;
  try {
    int argc = 0;
    orb = initOrbWithTls(argc, nullptr);  // the same ssl* settings as the run's ORB
    CORBA::Object_var obj = namingIor.empty() ? orb->resolve_initial_references("NameService")
                                              : orb->string_to_object(namingIor.c_str());
    CosNaming::NamingContext_var root = rootContext(obj);
    if (CORBA::is_nil(root)) throw CORBA::OBJECT_NOT_EXIST();
    CosNaming::Name path = controllerPath(name);
    if (!ownIor.empty()) {
      CORBA::Object_var own = orb->string_to_object(ownIor.c_str());
      CORBA::Object_var bound = root->resolve(path);
      if (!own->_is_equivalent(bound)) throw CosNaming::NamingContext::NotFound();
    }
    root->unbind(path);
    if (!keepOrb) orb->destroy();
    return S_OK;
  } catch (...) {
    TRACE_ERROR("removing the name %s failed: %s", name, currentExceptionText().c_str());
    host.log("Failed to unregister the name. : %s", name);
  }
  // A failed removal must not leave its own ORB running either.
  if (!keepOrb && !CORBA::is_nil(orb)) {
    try {
      orb->destroy();
    } catch (...) {
      TRACE_WARNING("the removal's ORB did not close: %s", currentExceptionText().c_str());
    }
  }
  return E_FAIL;
}

}  // namespace naming
