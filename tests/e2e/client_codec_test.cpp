// The client kit's codec against the real gateway over IIOP: every kind of value reaches
// the simulator as sent (its call log) and comes back as it went, through execute and a
// variable's value; what the gateway refuses arrives as its BAD_OPERATION, what the codec
// cannot send is refused before sending, and replies that are not the gateway's (from a
// server of the test's own) are refused without a crash or leak, the next call unharmed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <KelProv.hh>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <kel/client/values.h>
#include <kel/client/variant_call.h>
#include <win/codepage.h>
#include <win/holders.h>

#include "tests/e2e/connected_gateway.h"

namespace e2e {
namespace {

using kel::client::toVariant;

// A VARIANT as text to compare and show: vt, then the stored value (numbers by their
// bytes, text as UTF-16 units, arrays element by element).
std::string describe(const VARIANT& v) {
  std::string out = std::to_string(v.vt) + ":";
  if (v.vt & VT_ARRAY) {
    if (!v.parray) return out + "null";
    ULONG n = v.parray->rgsabound[0].cElements, size = SafeArrayGetElemsize(v.parray);
    out += "[";
    for (ULONG i = 0; i < n; ++i) {
      const auto* at = static_cast<const unsigned char*>(v.parray->pvData) + i * size;
      VARIANT e{};
      if ((v.vt & ~VT_ARRAY) == VT_VARIANT) {
        std::memcpy(&e, at, sizeof e);
      } else {
        e.vt = static_cast<VARTYPE>(v.vt & ~VT_ARRAY);
        std::memcpy(&e.llVal, at, size);
      }
      out += (i ? "," : "") + describe(e);
    }
    return out + "]";
  }
  if (v.vt == VT_BSTR) {
    for (UINT i = 0; i < SysStringLen(v.bstrVal); ++i) out += std::to_string(v.bstrVal[i]) + ".";
    return out;
  }
  char hex[24];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(v.llVal));
  return out + hex;
}

VariantVar scalarOf(VARTYPE vt, LONGLONG stored) {
  VariantVar v;
  v->vt = vt;
  v->llVal = stored;
  return v;
}

// An array of these elements' type (VT_VARIANT when `variant`), taking them over.
VariantVar arrayOf(VARTYPE element, std::vector<VariantVar> items) {
  SAFEARRAY* array = SafeArrayCreateVector(element, 0, static_cast<ULONG>(items.size()));
  ULONG size = SafeArrayGetElemsize(array);
  for (std::size_t i = 0; i < items.size(); ++i) {
    VARIANT taken = items[i].detach();
    auto* at = static_cast<unsigned char*>(array->pvData) + i * size;
    std::memcpy(at, element == VT_VARIANT ? static_cast<void*>(&taken) : &taken.llVal, size);
  }
  VariantVar v;
  v->vt = static_cast<VARTYPE>(VT_ARRAY | element);
  v->parray = array;
  return v;
}

template <class... Items>
std::vector<VariantVar> items(Items&&... each) {
  std::vector<VariantVar> out;
  (out.push_back(std::forward<Items>(each)), ...);
  return out;
}

class ClientCodec : public ConnectedGateway {
 protected:
  void SetUp() override {
    Gateway::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(serve("Codec", L"codec"));
    extension = controller->getExtension(L"Vision", L"");
    scratch = controller->getVariable(L"scratch", L"");
    sim(L"sim.reset");
  }
  // A simulator command through the codec.
  VariantVar sim(const wchar_t* command) {
    VariantVar none, result;
    kel::client::execute(controller.in(), command, *none.get(), *result.get());
    return result;
  }
  std::vector<std::string> calls() {
    VariantVar log = sim(L"sim.calls");
    std::vector<std::string> lines;
    for (const std::u16string& line : kel::client::elementsOf<std::u16string>(*log.get()))
      lines.push_back(platform::utf16ToUtf8(line));
    return lines;
  }

  KelProv::Extension_var extension;
  KelProv::Variable_var scratch;
};

struct Row {
  const char* name;
  std::function<VariantVar()> make;
  std::string logged;  // the VARIANT as the simulator's call log shows what it was given
};

TEST_F(ClientCodec, EveryKindOfValueArrivesAsSentAndComesBackAsItWent) {
  const std::u16string accented = u"\u00e9t\u00e9 \U0001F600";
  const double ones[] = {1.5, -2.25, 0};
  const std::u16string words[] = {u"a", u"", u"b\"c"};
  const std::vector<Row> rows = {
      {"empty", [] { return VariantVar(); }, "vt=0:"},
      {"null", [] { return scalarOf(VT_NULL, 0); }, "vt=1:"},
      {"i2", [] { return scalarOf(VT_I2, 0xFFF9); }, "vt=2:-7"},
      {"i4", [] { return toVariant(std::int32_t{-42}); }, "vt=3:-42"},
      {"r4", [] { return scalarOf(VT_R4, 0x3FC00000); }, "vt=4:1.5"},
      {"r8", [] { return toVariant(2.5); }, "vt=5:2.5"},
      {"cy", [] { return scalarOf(VT_CY, 123456); }, "vt=6:123456"},
      {"date", [] { return scalarOf(VT_DATE, 0x40E6000000000000); }, "vt=7:45056"},
      {"bstr", [&] { return toVariant(accented); }, "vt=8:\"\u00e9t\u00e9 \U0001F600\""},
      {"empty bstr", [] { return toVariant(std::u16string_view()); }, "vt=8:\"\""},
      {"error", [] { return scalarOf(VT_ERROR, 0x80004005); }, "vt=10:-2147467259"},
      {"bool", [] { return scalarOf(VT_BOOL, 0xFFFF); }, "vt=11:-1"},
      {"i1", [] { return scalarOf(VT_I1, 0xFB); }, "vt=16:-5"},
      {"ui1", [] { return scalarOf(VT_UI1, 200); }, "vt=17:200"},
      {"ui2", [] { return scalarOf(VT_UI2, 65535); }, "vt=18:65535"},
      {"ui4", [] { return scalarOf(VT_UI4, 0xFFFFFFFF); }, "vt=19:4294967295"},
      {"r8 array", [&] { return toVariant(std::span<const double>(ones)); },
       "vt=8197:[1.5, -2.25, 0]"},
      {"empty array", [] { return toVariant(std::span<const double>()); }, "vt=8197:[]"},
      {"bstr array", [&] { return toVariant(std::span<const std::u16string>(words)); },
       "vt=8200:[\"a\", \"\", \"b\\\"c\"]"},
      {"ui1 array", [] { return arrayOf(VT_UI1, items(scalarOf(VT_UI1, 0), scalarOf(VT_UI1, 255))); },
       "vt=8209:[0, 255]"},
      {"nested",
       [&] {
         return arrayOf(VT_VARIANT, items(toVariant(std::span<const double>(ones)),
                                         arrayOf(VT_VARIANT, items(toVariant(u"x"))), VariantVar()));
       },
       "vt=8204:[vt=8197:[1.5, -2.25, 0], vt=8204:[vt=8:\"x\"], vt=0:]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VariantVar sent = row.make(), echoed, kept;
    try {
      calls();
      kel::client::execute(extension.in(), L"echo", *sent.get(), *echoed.get());
      EXPECT_EQ(calls(), std::vector<std::string>{"Extension.Execute(\"echo\", " + row.logged + ")"});
      EXPECT_EQ(describe(*echoed.get()), describe(*sent.get()));

      // The variable keeps what the codec wrote; the stock client reads the same type.
      kel::client::setAttribute(scratch.in(), "value", *sent.get());
      kel::client::getAttribute(scratch.in(), "value", *kept.get());
      EXPECT_EQ(describe(*kept.get()), describe(*sent.get()));
      KelProv::Variant_var stock = scratch->value();
      EXPECT_EQ(stock->vt, static_cast<CORBA::Short>(sent->vt));
    } catch (const CORBA::SystemException& e) {
      ADD_FAILURE() << e._name() << " minor 0x" << std::hex << e.minor();
    }
  }
}

TEST_F(ClientCodec, TheGatewaysRefusalsArriveAsItsFailuresAndUnsendableValuesStayHere) {
  // What the provider or the gateway refuses, as the stubs would see it.
  sim(L"sim.fail Extension.Execute 0x80041234");
  VariantVar param = toVariant(1.0), result;
  try {
    kel::client::execute(extension.in(), L"x", *param.get(), *result.get());
    ADD_FAILURE() << "the provider's failure was not raised";
  } catch (const CORBA::BAD_OPERATION& e) {
    EXPECT_EQ(e.minor(), 0x80041234u);
  }
  sim(L"sim.return Execute 2d");  // a result the gateway cannot send
  try {
    kel::client::execute(controller.in(), L"x", *param.get(), *result.get());
    ADD_FAILURE() << "the unsendable result was not refused";
  } catch (const CORBA::BAD_OPERATION& e) {
    EXPECT_EQ(e.minor(), 0x80070057u);
  }
  EXPECT_EQ(result->vt, VT_EMPTY);

  // Values the gateway would refuse are not sent at all.
  calls();
  const std::vector<std::pair<const char*, std::function<VariantVar()>>> unsendable = {
      {"by reference", [] { return scalarOf(VT_BYREF | VT_I4, 0); }},
      {"an object", [] { return scalarOf(VT_UNKNOWN, 0); }},
      {"an array of objects", [] { return arrayOf(VT_UNKNOWN, items(scalarOf(VT_UNKNOWN, 0))); }},
  };
  for (const auto& [name, make] : unsendable) {
    SCOPED_TRACE(name);
    VariantVar bad = make();
    try {
      kel::client::execute(extension.in(), L"echo", *bad.get(), *result.get());
      ADD_FAILURE() << "sent";
    } catch (const CORBA::BAD_PARAM& e) {
      EXPECT_EQ(e.minor(), 0x80070057u);
      EXPECT_EQ(e.completed(), CORBA::COMPLETED_NO);
    }
  }
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

// A server of the test's own on loopback that answers each request on one connection
// with `body` as its reply's result, byte for byte as written.
class FakeServer {
 public:
  explicit FakeServer(std::function<void(cdrStream&)> body) : body_(std::move(body)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 4);
    socklen_t length = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    if (pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeServer() {
    close(stop_[1]);  // wakes the server wherever it waits
    thread_.join();
    close(stop_[0]);
    close(listener_);
  }
  std::string corbaloc() const {
    return "corbaloc::1.2@127.0.0.1:" + std::to_string(port_) + "/fake";
  }

 private:
  // Serves until the client goes or the test ends; a bounded wait at each step.
  void serve() {
    if (!readable(listener_)) return;
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    for (std::string request; !(request = readMessage(fd)).empty();) {
      CORBA::ULong id;
      std::memcpy(&id, request.data() + 12, 4);
      std::string reply;
      if (request[7] == 0)
        reply = replyTo(id);
      else if (request[7] == 3)  // a LocateRequest: the object is here
        reply = message(4, id, [](cdrStream& s) { s.marshalULong(1); });
      else
        continue;
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size()))
        break;
    }
    close(fd);
  }
  // Until fd can be read; false when the test ends first (or the hang guard runs out).
  bool readable(int fd) const {
    pollfd ready[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return poll(ready, 2, 60000) > 0 && ready[1].revents == 0;
  }
  std::string readMessage(int fd) const {
    auto read = [this, fd](std::size_t n) {
      std::string out(n, '\0');
      for (std::size_t at = 0; at < n;) {
        if (!readable(fd)) return std::string();
        ssize_t got = recv(fd, out.data() + at, n - at, 0);
        if (got <= 0) return std::string();
        at += static_cast<std::size_t>(got);
      }
      return out;
    };
    std::string header = read(12);
    if (header.size() != 12 || header.compare(0, 4, "GIOP") != 0 || !(header[6] & 1)) return "";
    CORBA::ULong size;
    std::memcpy(&size, header.data() + 8, 4);
    return size > (1u << 20) ? "" : header + read(size);
  }
  // A GIOP 1.2 little-endian message of `type` for request `id`, the rest as `body` writes.
  static std::string message(CORBA::Octet type, CORBA::ULong id,
                             const std::function<void(cdrStream&)>& body) {
    cdrMemoryStream s(0, true);
    for (char c : std::string("GIOP")) s.marshalOctet(static_cast<CORBA::Octet>(c));
    for (CORBA::Octet b : {CORBA::Octet{1}, CORBA::Octet{2}, CORBA::Octet{1}, type}) s.marshalOctet(b);
    s.marshalULong(0);  // size, patched below
    s.marshalULong(id);
    body(s);
    std::string bytes(static_cast<const char*>(s.bufPtr()), s.bufSize());
    auto size = static_cast<CORBA::ULong>(bytes.size() - 12);
    std::memcpy(bytes.data() + 8, &size, 4);
    return bytes;
  }
  // A reply without exception or service context, then the result as the test wrote it.
  std::string replyTo(CORBA::ULong id) const {
    return message(1, id, [this](cdrStream& s) {
      s.marshalULong(0);
      s.marshalULong(0);
      body_(s);
    });
  }

  std::function<void(cdrStream&)> body_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  CORBA::UShort port_ = 0;
  std::thread thread_;
};

TEST_F(ClientCodec, RepliesThatAreNotTheGatewaysAreRefusedAndTheNextCallStillWorks) {
  struct Garbled {
    const char* name;
    std::function<void(cdrStream&)> body;
  };
  auto nested = [](int levels) {
    return [levels](cdrStream& s) {
      for (int i = 0; i < levels; ++i) {
        s.marshalShort(VT_ARRAY | VT_VARIANT);
        s.marshalULong(CORBA::tk_null);
        s.marshalULong(1);
      }
      s.marshalShort(VT_EMPTY);
      s.marshalULong(CORBA::tk_null);
      s.marshalULong(0);
    };
  };
  const std::vector<Garbled> replies = {
      {"an r8 carried as a long",
       [](cdrStream& s) {
         s.marshalShort(VT_R8);
         s.marshalULong(CORBA::tk_long);
         s.marshalLong(1);
         s.marshalULong(0);
       }},
      {"a type the gateway never sends",
       [](cdrStream& s) {
         s.marshalShort(VT_UNKNOWN);
         s.marshalULong(CORBA::tk_null);
         s.marshalULong(0);
       }},
      {"an element of another type",
       [](cdrStream& s) {
         s.marshalShort(VT_ARRAY | VT_R8);
         s.marshalULong(CORBA::tk_null);
         s.marshalULong(1);
         s.marshalShort(VT_I4);
         s.marshalULong(CORBA::tk_long);
         s.marshalLong(1);
         s.marshalULong(0);
       }},
      {"more elements than the message holds",
       [](cdrStream& s) {
         s.marshalShort(VT_ARRAY | VT_R8);
         s.marshalULong(CORBA::tk_null);
         s.marshalULong(0x10000000);
       }},
      {"a reply cut short",
       [](cdrStream& s) {
         s.marshalShort(VT_R8);
         s.marshalULong(CORBA::tk_double);
       }},
      {"nesting past the bound", nested(64)},
  };
  for (const Garbled& g : replies) {
    SCOPED_TRACE(g.name);
    FakeServer server(g.body);
    CORBA::Object_var fake = clientOrb()->string_to_object(server.corbaloc().c_str());
    VariantVar value = toVariant(1.0);
    try {
      kel::client::getAttribute(fake.in(), "value", *value.get());
      ADD_FAILURE() << "accepted as " << describe(*value.get());
    } catch (const CORBA::MARSHAL& e) {
      EXPECT_EQ(e.completed(), CORBA::COMPLETED_YES) << e.minor();
    } catch (const CORBA::SystemException& e) {
      ADD_FAILURE() << e._name() << " minor " << std::hex << e.minor();
    }
    EXPECT_EQ(value->vt, VT_EMPTY);
  }
  // The deepest nesting the gateway writes is read, and the gateway still answers.
  FakeServer deepest(nested(63));
  CORBA::Object_var fake = clientOrb()->string_to_object(deepest.corbaloc().c_str());
  VariantVar value;
  kel::client::getAttribute(fake.in(), "value", *value.get());
  EXPECT_EQ(value->vt, VT_ARRAY | VT_VARIANT);
  VariantVar param = toVariant(3.0), result;
  kel::client::execute(extension.in(), L"echo", *param.get(), *result.get());
  EXPECT_EQ(describe(*result.get()), describe(*param.get()));
}

}  // namespace
}  // namespace e2e
