// Where a controller is published: kel.kel/HOST.Server/NAME.Controller, HOST being
// this computer's name. The two context levels are shared by every instance on the
// computer; only the leaf belongs to one.
#pragma once

#include <omniORB4/CORBA.h>

#include <chrono>
#include <string>

#include <win/types.h>

#include "naming_path.h"
#include "publication_host.h"

namespace naming {

// The three-component path of a controller published under name on this computer.
CosNaming::Name controllerPath(const char* name);

// What the naming calls go with: the host that hears their failures, and the bound on
// each call (0 leaves the ORB's own), so no naming service can hold the calling thread
// for ever.
struct Calls {
  PublicationHost& host;
  std::chrono::milliseconds timeout;

  // Gives obj's calls the timeout.
  void bound(CORBA::Object_ptr obj) const;
};

// The root context the reference names, its calls bounded. Nil if it is no context.
CosNaming::NamingContext_ptr rootContext(const Calls& calls, CORBA::Object_ptr obj);

// Binds controller at its path below root, creating or reusing both contexts. Raises
// NamingContext::AlreadyBound when the leaf is taken and force is false, or when a
// context level is bound to something that is not a context.
// Failures are logged through the host.
void bindController(const Calls& calls, CosNaming::NamingContext_ptr root,
                    CORBA::Object_ptr controller, const char* name, bool force);

// Whether the leaf of name below root is bound (to anything). Raises what the naming
// service raises, other than NotFound.
bool controllerBound(CosNaming::NamingContext_ptr root, const char* name);

// Unbinds the leaf with an ORB initialised without arguments, from the naming service
// whose reference is namingIor, or from the ORB's configured "NameService" when that is
// empty. The ORB is destroyed afterwards unless keepOrb (it is the run's live ORB then).
// With ownIor, the leaf is removed only while it is still bound to that object: a name
// another instance took over stays theirs, and that is S_OK with nothing logged. Without
// it ("/UnregName"), a controller that still answers keeps its name unless force ("/Force"
// came before the action): E_FAIL after logging that it is still running. S_OK, or
// E_FAIL after logging the failure.
struct Unbinding {
  const char* name = nullptr;
  std::string namingIor;
  bool keepOrb = false;
  std::string ownIor;
  bool force = false;
};
HRESULT unbindController(const Calls& calls, const Unbinding& what);

}  // namespace naming
