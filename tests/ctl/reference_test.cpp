// What describeReference reads from references built here byte by byte: the address, a
// TLS-only profile's port, alternate addresses, code sets; and the TCP reach test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "tests/support/naming_service.h"
#include "tools/pelorusctl/reference.h"

#include <omniORB4/IIOP.h>
#include <omniORB4/cdrStream.h>
#include <omniORB4/codeSets.h>

namespace {

// The references are made by the test's own ORB, which opens no endpoint.
class OrbEnvironment : public ::testing::Environment {
 public:
  // Runs after static initialisation and before the first test, so orb is nil until then and
  // reference() may be called only from inside a test. The name is a writable array because
  // ORB_init takes its arguments as char*.
  void SetUp() override {
    int argc = 1;
    char name[] = "ctl_tests";
    char* argv[] = {name, nullptr};
    orb = CORBA::ORB_init(argc, argv);
  }
  void TearDown() override {
    // destroy shuts the ORB down but does not give up this reference, so release must follow. The
    // member is a plain _ptr, which releases nothing by itself.
    orb->destroy();
    CORBA::release(orb);
  }
  CORBA::ORB_ptr orb = CORBA::ORB::_nil();
};

// Registered during static initialisation, since an environment has to be added before the tests
// run. GoogleTest takes ownership and deletes it; this pointer is only for reaching the ORB.
auto* const environment =
    static_cast<OrbEnvironment*>(::testing::AddGlobalTestEnvironment(new OrbEnvironment));

// Component data is a CDR encapsulation, so it has a stream of its own, which starts with the
// byte-order mark. The writer must be finished before setOctetSeq takes the bytes.
template <class Write>
IOP::TaggedComponent component(IOP::ComponentId tag, Write write) {
  cdrEncapsulationStream s;
  write(s);
  IOP::TaggedComponent c;
  c.tag = tag;
  s.setOctetSeq(c.component_data);
  return c;
}

// The order of the three values is the wire layout, and the UShort casts fix each at two bytes; a
// plain int would not be marshalled in that form.
IOP::TaggedComponent ssl(CORBA::UShort port) {
  return component(IOP::TAG_SSL_SEC_TRANS, [&](cdrStream& s) {
    CORBA::UShort(0x66) >>= s;  // supports: integrity, confidentiality, trust
    CORBA::UShort(0x06) >>= s;  // requires: integrity, confidentiality
    port >>= s;
  });
}

IOP::TaggedComponent alternate(const char* host, CORBA::UShort port) {
  return component(IOP::TAG_ALTERNATE_IIOP_ADDRESS, [&](cdrStream& s) {
    IIOP::Address a;
    a.host = host;
    a.port = port;
    a >>= s;
  });
}

// Only the native sets are filled in and the conversion lists stay empty; the test expects these
// two to be read back as UTF-8 and UTF-16.
IOP::TaggedComponent codeSets() {
  return component(IOP::TAG_CODE_SETS, [](cdrStream& s) {
    omni::CONV_FRAME::CodeSetComponentInfo info;
    info.ForCharData.native_code_set = omni::omniCodeSet::ID_UTF_8;
    info.ForWcharData.native_code_set = omni::omniCodeSet::ID_UTF_16;
    info >>= s;
  });
}

// A reference with one IIOP 1.2 profile of this address and these components.
CORBA::Object_ptr reference(const char* host, CORBA::UShort port,
                            std::vector<IOP::TaggedComponent> components) {
  // Components need at least version 1.1, as an IIOP 1.0 profile body has no place for them. CORBA
  // sequences are given their length before their elements are assigned.
  IIOP::ProfileBody body;
  body.version.major = 1;
  body.version.minor = 2;
  body.address.host = host;
  body.address.port = port;
  body.object_key.length(3);
  for (CORBA::ULong i = 0; i < 3; ++i) body.object_key[i] = 'k';
  body.components.length(components.size());
  for (CORBA::ULong i = 0; i < components.size(); ++i) body.components[i] = components[i];
  IOP::TaggedProfile profile;
  IIOP::encodeProfile(body, profile);

  // A stringified reference is the hex of one encapsulation holding the type id, the number of
  // profiles and then the profiles, here one.
  cdrEncapsulationStream s;
  s.marshalRawString("IDL:KelProv/Controller:1.0");
  CORBA::ULong(1) >>= s;
  profile >>= s;
  std::string text = "IOR:";
  // Unsigned, so that a byte such as 0x80 prints as "80"; sign-extended it would print as
  // "ffffff80" and be cut to "ff" by the three-character buffer.
  const auto* bytes = static_cast<const unsigned char*>(s.bufPtr());
  for (CORBA::ULong i = 0; i < s.bufSize(); ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    text += hex;
  }
  // The caller owns the result and has to release it, which the tests do by holding it in an
  // Object_var.
  return environment->orb->string_to_object(text.c_str());
}

// Keeps the order of the endpoints, so the comparison also checks that alternates come after the
// profile's own address.
std::vector<std::string> texts(const ReferenceInfo& info) {
  std::vector<std::string> out;
  for (const Endpoint& e : info.endpoints) out.push_back(e.text());
  return out;
}

TEST(Reference, ReadsAddressesTlsAndCodeSets) {
  struct Case {
    const char* what;
    const char* host;
    CORBA::UShort port;
    std::vector<IOP::TaggedComponent> components;
    std::vector<std::string> endpoints;
    bool tls, tlsOnly, codeSets;
  } cases[] = {
      {"plain", "127.0.0.1", 4000, {codeSets()}, {"127.0.0.1:4000"}, false, false, true},
      {"TLS only: the port is the SSL component's", "gw.example", 0, {ssl(4443), codeSets()},
       {"gw.example:4443"}, true, true, true},
      {"TLS beside plain", "127.0.0.1", 4000, {ssl(4443)}, {"127.0.0.1:4000"}, true, false, false},
      {"alternates follow", "127.0.0.1", 4000, {alternate("::1", 4001)},
       {"127.0.0.1:4000", "[::1]:4001"}, false, false, false},
  };
  for (const Case& c : cases) {
    CORBA::Object_var obj = reference(c.host, c.port, c.components);
    ReferenceInfo info = describeReference(obj);
    EXPECT_EQ(texts(info), c.endpoints) << c.what;
    EXPECT_EQ(info.tls, c.tls) << c.what;
    EXPECT_EQ(info.tlsOnly, c.tlsOnly) << c.what;
    // Ends the test on a mismatch, because reading through an empty optional below would be
    // undefined.
    ASSERT_EQ(info.codeSets.has_value(), c.codeSets) << c.what;
    if (c.codeSets) {
      EXPECT_EQ(info.codeSets->narrow, "UTF-8") << c.what;
      EXPECT_EQ(info.codeSets->wide, "UTF-16") << c.what;
    }
  }
  EXPECT_TRUE(describeReference(CORBA::Object::_nil()).endpoints.empty());
  EXPECT_EQ(publishedAddress(CORBA::Object_var(reference("127.0.0.1", 4000, {}))),
            "127.0.0.1:4000");
}

TEST(Reference, TcpReachTellsListeningFromRefused) {
  // The address keeps port 0, so the system picks a free port at bind and getsockname reads it
  // back. No accept is needed: the kernel completes connections for a listening socket by itself.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const auto limit = std::chrono::milliseconds(2000);
  EXPECT_EQ(tcpUnreachable({"127.0.0.1", ntohs(addr.sin_port)}, limit), std::nullopt);
  close(fd);

  const unsigned closed = pelorus_test::NamingService::freePort();
  EXPECT_EQ(tcpUnreachable({"127.0.0.1", closed}, limit), std::optional<std::string>("Connection refused"));
  // The flag has to agree with the text above, as diagnose is given refusals in this form and a
  // stale verdict rests on them.
  Reach refused = reach({"127.0.0.1", closed}, limit);
  EXPECT_FALSE(refused.opens);
  EXPECT_TRUE(refused.refused);
}

}  // namespace
