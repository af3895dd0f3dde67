#include "access/caller.h"

#include <string_view>

namespace acl {
namespace {
// The caller is parsed from the peer's texts only when something asks for it: most
// requests (no rules, no audit trail) never do. The texts are copied, into buffers the
// thread keeps, since a request that is never answered leaves them set.
struct Current {
  std::string peerAddress, peerIdentity;
  bool hasIdentity = false;
  bool parsed = true;
  Caller caller;
};
thread_local Current current;
}  // namespace

const Caller& currentCaller() {
  if (!current.parsed) {
    current.caller = callerFromOrb(current.peerAddress.c_str(),
                                   current.hasIdentity ? current.peerIdentity.c_str() : nullptr);
    current.parsed = true;
  }
  return current.caller;
}
void setCurrentCaller(Caller caller) {
  current.parsed = true;
  current.caller = std::move(caller);
}
// A connection's requests come one after another to the same thread: most find the texts
// already there.
void setCurrentPeer(const char* peerAddress, const char* peerIdentity) {
  const char* address = peerAddress ? peerAddress : "";
  if (current.peerAddress != address) current.peerAddress.assign(address);
  current.hasIdentity = peerIdentity != nullptr;
  if (peerIdentity && current.peerIdentity != peerIdentity)
    current.peerIdentity.assign(peerIdentity);
  current.parsed = false;
}
void clearCurrentCaller() {
  current.parsed = true;
  if (current.caller.known()) current.caller = Caller{};
}

Caller callerFromOrb(const char* peerAddress, const char* peerIdentity) {
  Caller caller;
  if (peerIdentity) caller.subject = peerIdentity;
  std::string_view text(peerAddress ? peerAddress : "");
  // "giop:TRANSPORT:HOST:PORT": the host is what lies between the second colon and the
  // last one, an IPv6 host in brackets.
  if (text.starts_with("giop:")) {
    text.remove_prefix(5);
    std::size_t colon = text.find(':');
    std::string_view transport = text.substr(0, colon);
    text = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    if (transport == "unix") {
      caller.address = "local";
      return caller;
    }
  }
  std::size_t port = text.rfind(':');
  if (port != std::string_view::npos && text.find(':') != port) {
    // More than one colon: a bare IPv6 address unless bracketed.
    if (!text.starts_with('[')) port = std::string_view::npos;
  }
  std::string_view host = port == std::string_view::npos ? text : text.substr(0, port);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  caller.address = std::string(host);
  return caller;
}

}  // namespace acl
