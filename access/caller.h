// The caller of the request a thread is serving, as the server's request interceptor
// found it: the TLS certificate's subject on a giop:ssl connection, the peer's address
// otherwise. Rules, sessions and the audit trail all name a caller by identity().
#pragma once

#include <string>

struct Caller {
  std::string address;  // the peer's IP address without its port: "127.0.0.2", "::1"
  std::string subject;  // the TLS peer's identity, empty on a plain connection

  const std::string& identity() const { return subject.empty() ? address : subject; }
  bool known() const { return !address.empty() || !subject.empty(); }
};

namespace acl {

// The caller of this thread's current request; an unknown one outside a request (a call
// the process makes to itself).
const Caller& currentCaller();
void setCurrentCaller(Caller caller);
// The caller as the ORB's texts name it (see callerFromOrb), parsed when first asked for.
void setCurrentPeer(const char* peerAddress, const char* peerIdentity);
void clearCurrentCaller();

// From the ORB's peer address ("giop:tcp:127.0.0.1:40312", "giop:ssl:[::1]:40312",
// "giop:unix:/tmp/x") and its TLS peer identity (null or empty without TLS).
Caller callerFromOrb(const char* peerAddress, const char* peerIdentity);

}  // namespace acl
