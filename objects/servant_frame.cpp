// The frame's error rule, out of line so the throw is not repeated in every call
// pattern that raises, and the POA and ids of the objects the frame hands out.
#include "servant_frame.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <win/trace.h>

void raiseHresult(HRESULT hr) {
  throw CORBA::BAD_OPERATION(static_cast<CORBA::ULong>(hr), CORBA::COMPLETED_NO);
}

namespace {

constexpr char kHandOutPoa[] = "HandedOut";
constexpr CORBA::ULong kIdBytes = 16;

PortableServer::ObjectId* unguessableId() {
  PortableServer::ObjectId_var id = new PortableServer::ObjectId(kIdBytes);
  id->length(kIdBytes);
  CORBA::ULong filled = 0;
  while (filled < kIdBytes) {
    ssize_t got = getrandom(id->get_buffer() + filled, kIdBytes - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      TRACE_ERROR("no random bytes for an object id: %s", std::strerror(errno));
      raiseHresult(E_FAIL);
    }
    filled += static_cast<CORBA::ULong>(got);
  }
  return id._retn();
}

}  // namespace

PortableServer::POA_ptr handOutPoa(PortableServer::POA_ptr root) {
  try {
    return root->find_POA(kHandOutPoa, false);
  } catch (const PortableServer::POA::AdapterNonExistent&) {
  }
  CORBA::PolicyList policies(1);
  policies.length(1);
  policies[0] = root->create_id_assignment_policy(PortableServer::USER_ID);
  PortableServer::POAManager_var manager = root->the_POAManager();
  try {
    return root->create_POA(kHandOutPoa, manager, policies);
  } catch (const PortableServer::POA::AdapterAlreadyExists&) {
    return root->find_POA(kHandOutPoa, false);  // made by another hand-out meanwhile
  }
}

PortableServer::ObjectId* activateUnguessable(PortableServer::POA_ptr poa,
                                              PortableServer::Servant servant) {
  PortableServer::ObjectId_var id = unguessableId();
  try {
    poa->activate_object_with_id(id.in(), servant);
  } catch (const PortableServer::POA::ObjectAlreadyActive&) {
    // 128 random bits that repeat a live id: the random source is broken.
    TRACE_ERROR("a random object id was already in use");
    raiseHresult(E_FAIL);
  }
  return id._retn();
}
