// Requests written byte by byte, as a hostile client would, to a running gateway: each
// is refused, with BAD_OPERATION 0x80070057 where the value has no meaning and with the
// ORB's MARSHAL where the message cannot hold it, while the gateway goes on serving, and
// its memory comes back. Then the same raw path in every GIOP version and byte order, to
// show the codec reads and writes what a stock client and server would.
#include "raw_giop.h"

#include <omniORB4/minorCode.h>

#include <atomic>
#include <thread>

namespace e2e {
namespace {

// How far resident memory may rise over a run of hostile requests: what a few requests'
// buffers take, not what building their values would (2.7 GB for sixteen at once). The
// sanitizers keep freed memory in quarantine and shadow, so they get more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kSlackKb = 256 * 1024;
#else
constexpr long kSlackKb = 64 * 1024;
#endif

class HostileRequests : public RawGateway {};

constexpr const char* kBadOperation = "IDL:omg.org/CORBA/BAD_OPERATION:1.0";
constexpr const char* kMarshal = "IDL:omg.org/CORBA/MARSHAL:1.0";
constexpr auto kPastTheEnd = static_cast<CORBA::ULong>(omni::MARSHAL_PassEndOfMessage);
constexpr auto kTooLong = static_cast<CORBA::ULong>(omni::MARSHAL_SequenceIsTooLong);

// The body of each hostile request: execute("", param) with param as written here, and
// the exception it is refused with.
struct Hostile {
  const char* name;
  std::function<void(cdrStream&)> param;
  const char* exception = kBadOperation;
  CORBA::ULong minor = kInvalidArg;
};

// About the size of the largest requests.
constexpr CORBA::ULong kLarge = 1900000;

std::vector<Hostile> hostileRequests() {
  return {
      {"a Variant nested 174,700 levels through array",
       [](cdrStream& s) {
         for (int i = 0; i < 174700; ++i) {
           s.marshalShort(kArray | kVariant);
           s.marshalULong(CORBA::tk_null);
           s.marshalULong(1);
         }
       }},
      {"an any whose struct TypeCode declares 100 members, none present",
       [](cdrStream& s) {
         s.marshalShort(kI4);
         s.marshalULong(CORBA::tk_struct);
         cdrEncapsulationStream e;
         e.marshalString("IDL:Hostile:1.0");
         e.marshalString("Hostile");
         e.marshalULong(100);
         s.marshalULong(e.bufSize());
         s.put_octet_array(static_cast<const CORBA::Octet*>(e.bufPtr()),
                           static_cast<int>(e.bufSize()));
       }},
      {"an any whose TypeCode nests sequence<sequence<...>> 100,000 deep",
       [](cdrStream& s) {
         constexpr int depth = 100000;
         s.marshalShort(kI4);
         // Each level: tk_sequence, its encapsulation's length, byte order and padding,
         // the element TypeCode, the bound; the innermost element a tk_long.
         for (int level = depth; level > 0; --level) {
           s.marshalULong(CORBA::tk_sequence);
           s.marshalULong(16 * (level - 1) + 4 + 8);
           s.marshalULong(0x01000000);  // little-endian flag and padding
         }
         s.marshalULong(CORBA::tk_long);
         for (int level = 0; level < depth; ++level) s.marshalULong(0);
       }},
      {"an any holding a Variant holding an any, 26 levels",
       [](cdrStream& s) {
         for (int level = 0; level < 26; ++level) {
           s.marshalShort(kI4);
           CORBA::TypeCode::marshalTypeCode(KelProv::_tc_Variant, s);
         }
         s.marshalShort(kI4);
         s.marshalULong(CORBA::tk_long);
         s.marshalLong(1);
         for (int level = 0; level <= 26; ++level) s.marshalULong(0);
       }},
      {"an any holding a Variant holding an any, 100 levels",
       [](cdrStream& s) {
         for (int level = 0; level < 100; ++level) {
           s.marshalShort(kI4);
           CORBA::TypeCode::marshalTypeCode(KelProv::_tc_Variant, s);
         }
         s.marshalShort(kI4);
         s.marshalULong(CORBA::tk_long);
         s.marshalLong(1);
         for (int level = 0; level <= 100; ++level) s.marshalULong(0);
       }},
      {"an array length just under the bytes left in a 1.9 MB request",
       [](cdrStream& s) {
         s.marshalShort(kArray | kR8);
         s.marshalULong(CORBA::tk_null);
         s.marshalULong(kLarge - 16);
         for (CORBA::ULong i = 0; i < kLarge / 24; ++i) {
           s.marshalShort(kR8);
           s.marshalULong(CORBA::tk_double);
           s.marshalDouble(1.0);
           s.marshalULong(0);
         }
       },
       kMarshal, kTooLong},
      {"an array longer than its elements, yet shorter than the bytes left",
       [](cdrStream& s) {
         s.marshalShort(kArray | kVariant);
         s.marshalULong(CORBA::tk_null);
         s.marshalULong(kLarge / 12);
         for (CORBA::ULong i = 0; i < kLarge / 24; ++i) {
           s.marshalShort(kR8);
           s.marshalULong(CORBA::tk_double);
           s.marshalDouble(1.0);
           s.marshalULong(0);
         }
       },
       kMarshal, kPastTheEnd},
  };
}

TEST_F(HostileRequests, EachIsRefusedAndTheGatewayGoesOnServing) {
  Connection c(target);
  ASSERT_TRUE(c.ok());
  expectServing(c);  // warmed up: the ORB's buffers and threads exist
  long before = statusField(sim->pid(), "VmRSS:");
  for (const Hostile& h : hostileRequests()) {
    SCOPED_TRACE(h.name);
    std::string bytes = request(target, 2, true, 1, "execute", executeWith(h.param));
    ASSERT_LT(bytes.size(), 2u << 20) << "under the ORB's message limit";
    Reply r = call(c, bytes);
    EXPECT_EQ(r.status, 2u);
    EXPECT_EQ(r.exception, h.exception);
    EXPECT_EQ(r.minor, h.minor);
    expectServing(c);
  }
  // Sixteen of the largest at once, each on a connection of its own.
  std::vector<std::thread> clients;
  std::atomic<int> refused{0};
  Hostile last = hostileRequests().back();
  std::string largest = request(target, 2, true, 1, "execute", executeWith(last.param));
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      Connection own(target);
      Reply r = parse(own.send(largest) ? own.receive() : "");
      if (r.status == 2 && r.exception == last.exception && r.minor == last.minor) ++refused;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(refused, 16);
  expectServing(c);
  long after = statusField(sim->pid(), "VmRSS:");
  EXPECT_LT(after - before, kSlackKb) << before << " kB before, " << after << " kB after";
  ProcessResult echo = ctl({"execute", "Sim", "echo", "[i4:1,2]"});
  EXPECT_EQ(echo.out, "[i4:1,2]\n") << echo.err;
}

// A request in two fragments whose first claims an array far larger than any message
// may be: the count cannot be held against the bytes still to come, only against the
// ORB's message limit, and nothing near the count is allocated. The stream's own
// refusal reaches the client as the ORB raises it.
TEST_F(HostileRequests, AFragmentedRequestCannotClaimMoreThanTheMessageLimit) {
  Connection c(target);
  ASSERT_TRUE(c.ok());
  long before = statusField(sim->pid(), "VmRSS:");
  std::string first =
      request(target, 2, true, 1, "execute", executeWith([](cdrStream& s) {
                s.marshalShort(kArray | kVariant);
                s.marshalULong(CORBA::tk_null);
                s.marshalULong(0x10000000);  // 268 million elements, 6 GB of VARIANTs
                s.marshalShort(kI4);         // the first element's vt; the rest comes in a fragment
              }));
  while (first.size() % 8 != 0) first += '\0';  // a fragment but the last ends 8-aligned
  first[6] |= 2;                                // more fragments follow
  CORBA::ULong size = static_cast<CORBA::ULong>(first.size() - 12);
  std::memcpy(first.data() + 8, &size, 4);
  cdrMemoryStream rest(0, true);
  for (char ch : std::string("GIOP")) rest.marshalOctet(static_cast<CORBA::Octet>(ch));
  for (CORBA::Octet octet : {1, 2, 1, 7}) rest.marshalOctet(octet);  // GIOP 1.2 Fragment
  rest.marshalULong(0);                                              // size, patched below
  rest.marshalULong(1);                                              // the request's id
  for (int i = 0; i < 4; ++i) {
    rest.marshalULong(CORBA::tk_long);
    rest.marshalLong(i);
    rest.marshalULong(0);
    rest.marshalShort(kI4);
  }
  std::string second(static_cast<const char*>(rest.bufPtr()), rest.bufSize());
  size = static_cast<CORBA::ULong>(second.size() - 12);
  std::memcpy(second.data() + 8, &size, 4);
  ASSERT_TRUE(c.send(first + second));
  Reply r = parse(c.receive());
  EXPECT_EQ(r.status, 2u);
  EXPECT_EQ(r.exception, kMarshal);
  Connection next(target);
  expectServing(next);
  long after = statusField(sim->pid(), "VmHWM:");
  EXPECT_LT(after - before, kSlackKb) << before << " kB resident before, peak " << after << " kB";
}

// A Variant set and read back through the raw path in GIOP 1.0, 1.1 and 1.2, in both
// byte orders: the gateway reads the stream at the alignment and byte order each gives,
// and its reply is what the ORB reads as the same value.
TEST_F(HostileRequests, EveryGiopVersionAndByteOrderIsReadAndAnswered) {
  for (int minor : {0, 1, 2}) {
    for (bool little : {true, false}) {
      SCOPED_TRACE("GIOP 1." + std::to_string(minor) + (little ? " little-endian" : " big-endian"));
      Connection c(target);
      ASSERT_TRUE(c.ok());
      Reply set = call(c, request(target, minor, little, 1, "_set_id", [](cdrStream& s) {
                         s.marshalShort(kArray | kVariant);
                         s.marshalULong(CORBA::tk_null);
                         s.marshalULong(3);
                         s.marshalShort(kR8);
                         s.marshalULong(CORBA::tk_double);
                         s.marshalDouble(-0.1);
                         s.marshalULong(0);
                         i4Array(s, {5, -6});
                         s.marshalShort(0x0011);  // VT_UI1, sent as a short
                         s.marshalULong(CORBA::tk_short);
                         s.marshalShort(200);
                         s.marshalULong(0);
                       }));
      ASSERT_EQ(set.status, 0u) << set.exception << std::hex << set.minor;
      Reply got = call(c, request(target, minor, little, 2, "_get_id", [](cdrStream&) {}));
      ASSERT_EQ(got.status, 0u) << got.exception;
      KelProv::Variant v = resultOf(got);
      ASSERT_EQ(v.vt, kArray | kVariant);
      ASSERT_EQ(v.array.length(), 3u);
      CORBA::Double r8 = 0;
      EXPECT_TRUE(v.array[0].value >>= r8);
      EXPECT_EQ(r8, -0.1);
      ASSERT_EQ(v.array[1].array.length(), 2u);
      CORBA::Long i4 = 0;
      EXPECT_TRUE(v.array[1].array[1].value >>= i4);
      EXPECT_EQ(i4, -6);
      CORBA::UShort ui1 = 0;
      EXPECT_TRUE(v.array[2].value >>= ui1);  // and back as an unsigned short
      EXPECT_EQ(ui1, 200);
    }
  }
}

}  // namespace
}  // namespace e2e
