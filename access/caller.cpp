#include "access/caller.h"

#include <string_view>

namespace acl {
namespace {
thread_local Caller current;
}  // namespace

const Caller& currentCaller() { return current; }
void setCurrentCaller(Caller caller) { current = std::move(caller); }
void clearCurrentCaller() { current = Caller{}; }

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
