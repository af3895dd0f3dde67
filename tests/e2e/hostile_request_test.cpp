// Requests written byte by byte, as a hostile client would, to a running gateway: each
// is refused with BAD_OPERATION 0x80070057 while the gateway goes on serving, and its
// memory comes back. Then the same raw path in every GIOP version and byte order, to
// show the codec reads and writes what a stock client and server would.
#include "gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <KelProv.hh>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

namespace e2e {
namespace {

constexpr CORBA::ULong kInvalidArg = 0x80070057;
constexpr CORBA::Short kArray = 0x2000, kVariant = 12, kI4 = 3, kR8 = 5;

// What came back: the reply status and, for a system exception, its id and minor code;
// the whole message for reading a result.
struct Reply {
  CORBA::ULong status = 99;  // 0 no exception, 2 system exception
  std::string exception;
  CORBA::ULong minor = 0;
  std::string message;
  bool littleEndian = true;
};

class Connection {
 public:
  explicit Connection(const Endpoint& e) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(e.port);
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    timeval timeout{60, 0};  // a hang guard, not a speed check
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Connection() { close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool ok() const { return ok_; }

  bool send(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  // One whole GIOP message, or "" when the connection ended.
  std::string receive() {
    std::string header = read(12);
    if (header.size() != 12 || header.compare(0, 4, "GIOP") != 0) return "";
    CORBA::ULong size;
    std::memcpy(&size, header.data() + 8, 4);
    if (!(header[6] & 1)) size = ntohl(size);
    std::string body = read(size);
    return body.size() == size ? header + body : "";
  }

 private:
  std::string read(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t at = 0; at < n;) {
      ssize_t got = recv(fd_, out.data() + at, n - at, 0);
      if (got <= 0) return out.substr(0, at);
      at += static_cast<std::size_t>(got);
    }
    return out;
  }
  int fd_ = -1;
  bool ok_ = false;
};

// A request message: the header and request header of GIOP 1.`minor`, then `body`
// writing the arguments, all in one stream so alignment counts from the message start.
std::string request(const Endpoint& target, int minor, bool littleEndian, CORBA::ULong id,
                    const char* operation, const std::function<void(cdrStream&)>& body) {
  cdrMemoryStream s(0, true);
  if (!littleEndian) s.setByteSwapFlag(false);
  for (char c : std::string("GIOP")) s.marshalOctet(static_cast<CORBA::Octet>(c));
  s.marshalOctet(1);
  s.marshalOctet(static_cast<CORBA::Octet>(minor));
  s.marshalOctet(littleEndian ? 1 : 0);
  s.marshalOctet(0);  // Request
  s.marshalULong(0);  // size, patched below
  auto key = [&] {
    s.marshalULong(static_cast<CORBA::ULong>(target.key.size()));
    s.put_octet_array(reinterpret_cast<const CORBA::Octet*>(target.key.data()),
                      static_cast<int>(target.key.size()));
  };
  // The code sets a stock client announces: UTF-8 for char, UTF-16 for wchar.
  auto codeSets = [&] {
    s.marshalULong(1);  // one service context
    s.marshalULong(1);  // CodeSets
    s.marshalULong(12);
    s.marshalOctet(littleEndian ? 1 : 0);
    s.marshalOctet(0);
    s.marshalOctet(0);
    s.marshalOctet(0);
    s.marshalULong(0x05010001);
    s.marshalULong(0x00010109);
  };
  if (minor == 2) {
    s.marshalULong(id);
    s.marshalOctet(3);  // response expected
    for (int i = 0; i < 3; ++i) s.marshalOctet(0);
    s.marshalShort(0);  // KeyAddr
    key();
    s.marshalString(operation);
    codeSets();
    s.alignOutput(omni::ALIGN_8);
  } else {
    if (minor == 1)
      codeSets();
    else
      s.marshalULong(0);
    s.marshalULong(id);
    s.marshalBoolean(1);
    if (minor == 1)
      for (int i = 0; i < 3; ++i) s.marshalOctet(0);
    key();
    s.marshalString(operation);
    s.marshalULong(0);  // no principal
  }
  body(s);
  std::string bytes(static_cast<const char*>(s.bufPtr()), s.bufSize());
  CORBA::ULong size = static_cast<CORBA::ULong>(bytes.size() - 12);
  if (!littleEndian) size = htonl(size);
  std::memcpy(bytes.data() + 8, &size, 4);
  return bytes;
}

// Reads the headers of a reply in `in` (over `message`) up to its body.
Reply readHeaders(cdrMemoryStream& in, const std::string& message) {
  Reply r;
  r.littleEndian = message[6] & 1;
  int minor = message[5];
  in.setByteSwapFlag(r.littleEndian);
  in.skipInput(12);
  auto skipContexts = [&] {
    for (CORBA::ULong n = in.unmarshalULong(); n > 0; --n) {
      in.unmarshalULong();
      in.skipInput(in.unmarshalULong());
    }
  };
  if (minor == 2) {
    in.unmarshalULong();
    r.status = in.unmarshalULong();
    skipContexts();
    if (in.checkInputOverrun(1, 1)) in.alignInput(omni::ALIGN_8);
  } else {
    skipContexts();
    in.unmarshalULong();
    r.status = in.unmarshalULong();
  }
  return r;
}

Reply parse(const std::string& message) {
  if (message.size() < 12) return {};
  cdrMemoryStream in(const_cast<char*>(message.data()), message.size());
  Reply r = readHeaders(in, message);
  r.message = message;
  if (r.status == 2) {
    CORBA::String_var id = in.unmarshalString();
    r.exception = id.in();
    r.minor = in.unmarshalULong();
  }
  return r;
}

// The reply's Variant result, read by the ORB's own unmarshalling.
KelProv::Variant resultOf(const Reply& r) {
  cdrMemoryStream in(const_cast<char*>(r.message.data()), r.message.size());
  readHeaders(in, r.message);
  KelProv::Variant v;
  v <<= in;
  return v;
}

// Arguments of execute("", v): an empty command echoes its param.
std::function<void(cdrStream&)> executeWith(const std::function<void(cdrStream&)>& param) {
  return [=](cdrStream& s) {
    s.marshalULong(0);  // the empty wstring
    param(s);
  };
}

void i4Array(cdrStream& s, std::initializer_list<CORBA::Long> values) {
  s.marshalShort(kArray | kI4);
  s.marshalULong(CORBA::tk_null);
  s.marshalULong(static_cast<CORBA::ULong>(values.size()));
  for (CORBA::Long v : values) {
    s.marshalShort(kI4);
    s.marshalULong(CORBA::tk_long);
    s.marshalLong(v);
    s.marshalULong(0);
  }
}

// How far resident memory may rise over a run of hostile requests: what a few requests'
// buffers take, not what building their values would (2.7 GB for sixteen at once). The
// sanitizers keep freed memory in quarantine and shadow, so they get more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kSlackKb = 256 * 1024;
#else
constexpr long kSlackKb = 64 * 1024;
#endif

class HostileRequests : public Gateway {
 protected:
  void SetUp() override {
    Gateway::SetUp();
    if (HasFatalFailure()) return;
    sim = publish("Sim");
    ASSERT_TRUE(waitBound(leafPath("Sim"), *sim)) << sim->out();
    ASSERT_EQ(ctl({"connect", "Sim"}).exitCode, 0);
    CORBA::Object_var controller = resolve(leafPath("Sim"));
    target = endpointOf(controller);
    ASSERT_NE(target.port, 0);
  }
  void TearDown() override {
    if (sim) {
      EXPECT_EQ(stop(*sim).exitCode, 0) << sim->out();
    }
  }

  Reply call(Connection& c, const std::string& bytes) {
    if (!c.send(bytes)) return {};
    return parse(c.receive());
  }
  // The next call on the same connection is served: [i4:1,2] comes back.
  void expectServing(Connection& c) {
    Reply r = call(c, request(target, 2, true, 7, "execute", executeWith([](cdrStream& s) {
                                i4Array(s, {1, 2});
                              })));
    ASSERT_EQ(r.status, 0u) << r.exception;
    KelProv::Variant v = resultOf(r);
    ASSERT_EQ(v.vt, kArray | kI4);
    ASSERT_EQ(v.array.length(), 2u);
    CORBA::Long second = 0;
    EXPECT_TRUE(v.array[1].value >>= second);
    EXPECT_EQ(second, 2);
  }

  std::unique_ptr<Process> sim;
  Endpoint target;
};

// The body of each hostile request: execute("", param) with param as written here.
struct Hostile {
  const char* name;
  std::function<void(cdrStream&)> param;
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
       }},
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
       }},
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
    EXPECT_EQ(r.exception, "IDL:omg.org/CORBA/BAD_OPERATION:1.0");
    EXPECT_EQ(r.minor, kInvalidArg);
    expectServing(c);
  }
  // Sixteen of the largest at once, each on a connection of its own.
  std::vector<std::thread> clients;
  std::atomic<int> refused{0};
  std::string largest =
      request(target, 2, true, 1, "execute", executeWith(hostileRequests().back().param));
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      Connection own(target);
      Reply r = parse(own.send(largest) ? own.receive() : "");
      if (r.status == 2 && r.minor == kInvalidArg) ++refused;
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
// ORB's message limit, and nothing near the count is allocated.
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
  EXPECT_EQ(r.exception, "IDL:omg.org/CORBA/BAD_OPERATION:1.0");
  EXPECT_EQ(r.minor, kInvalidArg);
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
