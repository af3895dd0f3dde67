/*
 * Extracts addresses, TLS marks and code sets from an object reference's IIOP profiles, and tests
 * single addresses by opening TCP connections. describeReference gathers the endpoints of all
 * readable profiles into one list, whose front entry is the published address; profiles and
 * components that do not decode are skipped, so the result can be partial. The connection test is
 * separate: reach wraps tcpUnreachable and sorts its reason text into refused or otherwise.
 */
#include "reference.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <omniORB4/IIOP.h>
#include <omniORB4/cdrStream.h>
#include <omniORB4/codeSets.h>
#include <omniORB4/internal/orbParameters.h>
#include <omniORB4/omniIOR.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

std::string codeSetName(omni::CONV_FRAME::CodeSetId id, bool wide) {
  const omni::omniCodeSet::Base* known = wide ? static_cast<const omni::omniCodeSet::Base*>(
                                              omni::omniCodeSet::getNCS_W(id))
                                        : omni::omniCodeSet::getNCS_C(id);
  // An id without a known name is shown as a number, always with eight hex digits.
  if (known && known->name()) return known->name();
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(id));
  return hex;
}

// A component's data is an encapsulation of its own byte order.
template <class Read>
bool decode(const IOP::TaggedComponent& c, Read read) {
  // A failed read may already have filled some of the caller's variables, so they count only when
  // this returns true.
  try {
    cdrEncapsulationStream s(c.component_data.get_buffer(), c.component_data.length(), 1);
    read(s);
    return true;
  } catch (const CORBA::SystemException&) {
    return false;  // a component that does not decode tells nothing
  }
}

}  // namespace

std::string Endpoint::text() const {
  // Only an IPv6 literal contains a colon; the brackets keep its colons apart from the port's, as
  // in [::1]:2809.
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

ReferenceInfo describeReference(CORBA::Object_ptr obj) {
  ReferenceInfo info;
  if (CORBA::is_nil(obj)) return info;
  omniIOR_var ior = obj->_PR_getobj()->_getIOR();
  const IOP::TaggedProfileList& profiles = ior->iopProfiles();
  for (CORBA::ULong i = 0; i < profiles.length(); ++i) {
    if (profiles[i].tag != IOP::TAG_INTERNET_IOP) continue;
    IIOP::ProfileBody body;
    try {
      IIOP::unmarshalProfile(profiles[i], body);
    } catch (const CORBA::SystemException&) {
      continue;
    }
    // Kept per profile, while the flags and endpoints in info add up over all of them.
    std::optional<CORBA::UShort> sslPort;
    if (body.address.port != 0)
      info.endpoints.push_back({body.address.host.in(), body.address.port});
    for (CORBA::ULong k = 0; k < body.components.length(); ++k) {
      const IOP::TaggedComponent& c = body.components[k];
      if (c.tag == IOP::TAG_ALTERNATE_IIOP_ADDRESS) {
        IIOP::Address alternate;
        if (decode(c, [&](cdrStream& s) { alternate <<= s; }))
          info.endpoints.push_back({alternate.host.in(), alternate.port});
      } else if (c.tag == IOP::TAG_SSL_SEC_TRANS) {
        CORBA::UShort supports = 0, required = 0, port = 0;
        // The reads must follow the order in which the component's fields are encoded, with the
        // port last.
        if (decode(c, [&](cdrStream& s) {
              supports <<= s;
              required <<= s;
              port <<= s;
            })) {
          info.tls = true;
          sslPort = port;
        }
      } else if (c.tag == IOP::TAG_CODE_SETS) {
        omni::CONV_FRAME::CodeSetComponentInfo sets;
        if (decode(c, [&](cdrStream& s) { sets <<= s; }))
          info.codeSets = CodeSets{codeSetName(sets.ForCharData.native_code_set, false),
                                   codeSetName(sets.ForWcharData.native_code_set, true)};
      }
    }
    // A TLS-only profile publishes port 0 in its address and the real one in the
    // SSL component.
    if (sslPort && body.address.port == 0) {
      // Inserted at the front because alternates may already be in the list and publishedAddress
      // takes the first entry. This waits until the component loop ends, as the SSL component can
      // stand anywhere in it.
      info.endpoints.insert(info.endpoints.begin(), {body.address.host.in(), *sslPort});
      info.tlsOnly = true;
    }
  }
  return info;
}

std::string publishedAddress(CORBA::Object_ptr obj) {
  ReferenceInfo info = describeReference(obj);
  return info.endpoints.empty() ? std::string() : info.endpoints.front().text();
}

CodeSets localCodeSets() {
  CodeSets sets;
  const omni::omniCodeSet::NCS_C* narrow = omni::orbParameters::nativeCharCodeSet;
  const omni::omniCodeSet::NCS_W* wide = omni::orbParameters::nativeWCharCodeSet;
  sets.narrow = narrow ? narrow->name() : "none";
  sets.wide = wide ? wide->name() : "none";
  return sets;
}

std::optional<std::string> tcpUnreachable(const Endpoint& endpoint,
                                          std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The port is already a number, so no service name lookup is needed.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port = std::to_string(endpoint.port);
  if (int rc = getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return std::string("the name does not resolve (") + gai_strerror(rc) + ")";
  std::string reason = "no address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    // A non-blocking socket lets connect return at once, so that poll can bound the wait. The
    // timeout holds for each address: three silent ones at 500 ms take about 1.5 s, with name
    // resolution on top.
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      reason = std::strerror(errno);
      continue;
    }
    int rc = connect(fd, a->ai_addr, a->ai_addrlen);
    int error = rc == 0 ? 0 : errno;
    if (error == EINPROGRESS) {
      pollfd p = {fd, POLLOUT, 0};
      int ready = poll(&p, 1, static_cast<int>(timeout.count()));
      // A socket also turns writable when the connection failed, so the outcome has to be fetched
      // with SO_ERROR.
      socklen_t len = sizeof error;
      if (ready == 0)
        error = ETIMEDOUT;
      else if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        error = errno;
    }
    close(fd);
    if (error == 0) {
      freeaddrinfo(found);
      return std::nullopt;
    }
    // Overwritten for each address tried, so the caller gets the reason of the last one.
    reason = error == ETIMEDOUT ? "no answer within " + std::to_string(timeout.count()) + " ms"
                                : std::strerror(error);
  }
  freeaddrinfo(found);
  return reason;
}

Reach reach(const Endpoint& endpoint, std::chrono::milliseconds timeout) {
  Reach r;
  r.endpoint = endpoint;
  std::optional<std::string> why = tcpUnreachable(endpoint, timeout);
  r.opens = !why;
  if (why) {
    r.why = *why;
    // Compares message texts, so tcpUnreachable has to pass on the plain strerror text for this
    // error.
    r.refused = *why == std::strerror(ECONNREFUSED);
  }
  return r;
}
