// Requests written byte by byte, as a hostile or careless client would, and their
// replies read back: a GIOP connection of the test's own to a running gateway.
#pragma once

#include "gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <KelProv.hh>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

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
  // One whole GIOP message, its fragments joined, or "" when the connection ended.
  std::string receive() {
    std::string message = receiveOne();
    if (message.size() < 12) return "";
    std::size_t header = message[5] >= 2 ? 16 : 12;  // from GIOP 1.2 on, the request id
    for (bool more = message[6] & 2; more;) {
      std::string fragment = receiveOne();
      if (fragment.size() < header || fragment[7] != 7) return "";
      more = fragment[6] & 2;
      message += fragment.substr(header);
    }
    message[6] = static_cast<char>(message[6] & ~2);
    CORBA::ULong size = static_cast<CORBA::ULong>(message.size() - 12);
    if (!(message[6] & 1)) size = htonl(size);
    std::memcpy(message.data() + 8, &size, 4);
    return message;
  }

 private:
  std::string receiveOne() {
    std::string header = read(12);
    if (header.size() != 12 || header.compare(0, 4, "GIOP") != 0) return "";
    CORBA::ULong size;
    std::memcpy(&size, header.data() + 8, 4);
    if (!(header[6] & 1)) size = ntohl(size);
    std::string body = read(size);
    return body.size() == size ? header + body : "";
  }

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
inline std::string request(const Endpoint& target, int minor, bool littleEndian, CORBA::ULong id,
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
inline Reply readHeaders(cdrMemoryStream& in, const std::string& message) {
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

inline Reply parse(const std::string& message) {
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
inline KelProv::Variant resultOf(const Reply& r) {
  cdrMemoryStream in(const_cast<char*>(r.message.data()), r.message.size());
  readHeaders(in, r.message);
  KelProv::Variant v;
  v <<= in;
  return v;
}

// Arguments of execute("", v): an empty command echoes its param.
inline std::function<void(cdrStream&)> executeWith(const std::function<void(cdrStream&)>& param) {
  return [=](cdrStream& s) {
    s.marshalULong(0);  // the empty wstring
    param(s);
  };
}

inline void i4Array(cdrStream& s, std::initializer_list<CORBA::Long> values) {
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

// A gateway serving the simulator "Sim", connected, and its controller's address for
// requests written by hand.
class RawGateway : public Gateway {
 protected:
  void SetUp() override {
    Gateway::SetUp();
    if (HasFatalFailure()) return;
    sim = publish("Sim", {}, gatewayEnv());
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

  // Settings of the gateway's own, as NAME=VALUE.
  virtual std::vector<std::string> gatewayEnv() const { return {}; }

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

}  // namespace e2e
