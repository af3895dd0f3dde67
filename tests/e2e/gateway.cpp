/*
 * Gives the tests a direct look at a gateway from outside: one client ORB resolves names in the
 * test's naming service, IIOP profiles yield an object's endpoint, and /proc shows a process's
 * state. The lookups build on each other, from the root context through resolving a path to the
 * polling waits, and need the ORB that the global environment creates.
 */
#include "gateway.h"

#include <omniORB4/IIOP.h>
#include <omniORB4/omniIOR.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace e2e {
namespace {

// Made before the first test, on the main thread, so the tests' threads only read it.
class OrbEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    int argc = 0;
    orb = CORBA::ORB_init(argc, nullptr, "");
  }
  void TearDown() override {
    if (!CORBA::is_nil(orb)) orb->destroy();
    orb = CORBA::ORB::_nil();
  }
  CORBA::ORB_var orb;
};

// Registered during static initialization, before the tests run; googletest takes ownership of the
// pointer.
OrbEnvironment* environment =
    static_cast<OrbEnvironment*>(testing::AddGlobalTestEnvironment(new OrbEnvironment));

}  // namespace

// The environment keeps ownership, so callers must not release the result.
CORBA::ORB_ptr clientOrb() { return environment->orb; }

Endpoint endpointOf(CORBA::Object_ptr object) {
  Endpoint e;
  omniIOR* ior = object->_PR_getobj()->_getIOR();
  const IOP::TaggedProfileList& profiles = ior->iopProfiles();
  for (CORBA::ULong i = 0; i < profiles.length(); ++i) {
    if (profiles[i].tag != IOP::TAG_INTERNET_IOP) continue;
    IIOP::ProfileBody body;
    IIOP::unmarshalProfile(profiles[i], body);
    e.host = body.address.host.in();
    e.port = body.address.port;
    // Copied by length because the key is binary and may contain zero bytes.
    e.key.assign(reinterpret_cast<const char*>(body.object_key.get_buffer()),
                 body.object_key.length());
    break;
  }
  ior->release();
  return e;
}

long statusField(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The number parse skips leading blanks and stops at the unit, so "VmRSS:  1234 kB" gives 1234.
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

long openDescriptors(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
  if (error) return -1;
  return std::distance(entries, std::filesystem::directory_iterator());
}

CosNaming::NamingContextExt_ptr Gateway::root() const {
  CORBA::Object_var obj =
      clientOrb()->string_to_object(("corbaloc::127.0.0.1:" + std::to_string(naming.port()) +
                                     "/NameService").c_str());
  return CosNaming::NamingContextExt::_narrow(obj);
}

CORBA::Object_ptr Gateway::resolve(const std::string& path) const {
  CosNaming::NamingContextExt_var context = root();
  try {
    return context->resolve_str(path.c_str());
  } catch (const CosNaming::NamingContext::NotFound&) {
    // Only NotFound becomes nil; other exceptions, such as a failed connection, reach the caller.
    return CORBA::Object::_nil();
  }
}

bool Gateway::bound(const std::string& path) const {
  CORBA::Object_var obj = resolve(path);
  return !CORBA::is_nil(obj);
}

std::string Gateway::ior(const std::string& path) const {
  CORBA::Object_var obj = resolve(path);
  if (CORBA::is_nil(obj)) return "";
  CORBA::String_var text = clientOrb()->object_to_string(obj);
  return text.in();
}

bool Gateway::waitBound(const std::string& path, Process& p) const {
  // The wait also ends when the process exits, so a second lookup decides the result.
  return waitUntil([&] { return bound(path) || !p.running(); }) && bound(path);
}

bool Gateway::waitUnbound(const std::string& path) const {
  return waitUntil([&] { return !bound(path); });
}

}  // namespace e2e
