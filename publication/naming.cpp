#include "naming.h"

#include <win/process.h>

#include "host_link.h"

namespace naming {
namespace {

CosNaming::Name component(const char* id, const char* kind) {
  CosNaming::Name n;
  n.length(1);
  n[0].id = id;
  n[0].kind = kind;
  return n;
}

// The context named (id, kind) below parent: created, or the one already there.
CosNaming::NamingContext_ptr contextLevel(CosNaming::NamingContext_ptr parent,
                                          const char* id, const char* kind) {
  CosNaming::Name n = component(id, kind);
  try {
    return parent->bind_new_context(n);
  } catch (const CosNaming::NamingContext::AlreadyBound&) {
    CORBA::Object_var existing = parent->resolve(n);
    CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(existing);
    if (CORBA::is_nil(context)) {
      publication::log("Failed to narrow naming context.");
      throw;
    }
    return context._retn();
  }
}

}  // namespace

std::string computerName() {
  char host[256] = {};
  DWORD size = sizeof host;
  GetComputerNameA(host, &size);
  host[sizeof host - 1] = '\0';
  return host;
}

CosNaming::Name controllerPath(const char* name) {
  std::string host = computerName();
  CosNaming::Name path;
  path.length(3);
  path[0].id = "kel";
  path[0].kind = "kel";
  path[1].id = host.c_str();
  path[1].kind = "Server";
  path[2].id = name;
  path[2].kind = "Controller";
  return path;
}

void bindController(CosNaming::NamingContext_ptr root, CORBA::Object_ptr controller,
                    const char* name, bool force) {
  CosNaming::NamingContext_var kel = contextLevel(root, "kel", "kel");
  CosNaming::NamingContext_var server =
      contextLevel(kel, computerName().c_str(), "Server");
  CosNaming::Name leaf = component(name, "Controller");
  try {
    server->bind(leaf, controller);
  } catch (const CosNaming::NamingContext::AlreadyBound&) {
    if (!force) throw;
    server->rebind(leaf, controller);
  }
}

HRESULT unbindController(const char* name, const std::string& namingIor, bool keepOrb) {
  CORBA::ORB_var orb;
  try {
    int argc = 0;
    orb = CORBA::ORB_init(argc, nullptr, "");
    CORBA::Object_var obj = namingIor.empty()
                                ? orb->resolve_initial_references("NameService")
                                : orb->string_to_object(namingIor.c_str());
    CosNaming::NamingContext_var root = CosNaming::NamingContext::_narrow(obj);
    if (CORBA::is_nil(root)) throw CORBA::OBJECT_NOT_EXIST();
    root->unbind(controllerPath(name));
    if (!keepOrb) orb->destroy();
    return S_OK;
  } catch (...) {
    publication::log("Failed to unregister the name. : %s", name);
  }
  // A failed removal must not leave its own ORB running either.
  if (!keepOrb && !CORBA::is_nil(orb)) {
    try {
      orb->destroy();
    } catch (...) {
    }
  }
  return E_FAIL;
}

}  // namespace naming
