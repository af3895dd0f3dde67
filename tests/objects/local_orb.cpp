/*
 * Lazy creation and the global teardown share one ORB reference; nil means no test has asked for
 * it yet.
 */
#include <gtest/gtest.h>

#include "local_orb.h"

namespace {

CORBA::ORB_var orb;

class OrbEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    if (!CORBA::is_nil(orb)) orb->destroy();
    orb = CORBA::ORB::_nil();
  }
};

[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(new OrbEnvironment);

}  // namespace

CORBA::ORB_ptr testOrb() {
  if (CORBA::is_nil(orb)) {
    int argc = 3;
    const char* argv[] = {"test", "-ORBendPoint", "giop:tcp:127.0.0.1:", nullptr};
    orb = CORBA::ORB_init(argc, const_cast<char**>(argv));
    CORBA::Object_var object = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(object);
    PortableServer::POAManager_var manager = poa->the_POAManager();
    // A POA manager starts out holding, so calls would wait forever without this.
    manager->activate();
  }
  // Borrowed: the caller must not release it or put it in a _var.
  return orb.in();
}
