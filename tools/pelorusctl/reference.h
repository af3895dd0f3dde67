// What an object reference publishes: the addresses a client connects to, whether it
// asks for TLS, and the code sets it offers. Read from the reference's IIOP profiles
// without contacting anybody.
#pragma once

#include <omniORB4/CORBA.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

struct Endpoint {
  std::string host;
  unsigned port = 0;
  std::string text() const;  // host:port, [v6]:port
};

struct CodeSets {
  std::string narrow;  // native char code set, "UTF-8", or its number when unnamed
  std::string wide;    // native wchar code set
};

struct ReferenceInfo {
  std::vector<Endpoint> endpoints;  // the profile's address first, then alternates
  bool tls = false;                 // an SSL component: calls go over TLS
  bool tlsOnly = false;             // TLS and no plain TCP port: only a TLS client gets in
  std::optional<CodeSets> codeSets;  // none when the profile carries no code set component
};

ReferenceInfo describeReference(CORBA::Object_ptr obj);

// The first published address as host:port, or "" when there is none.
std::string publishedAddress(CORBA::Object_ptr obj);

// The native code sets of this process's ORB.
CodeSets localCodeSets();

// Whether a TCP connection to the endpoint opens within the timeout; the reason when not.
std::optional<std::string> tcpUnreachable(const Endpoint& endpoint,
                                          std::chrono::milliseconds timeout);

// One published address tried with a TCP connection.
struct Reach {
  Endpoint endpoint;
  bool opens = false;
  bool refused = false;  // the connection was refused: nothing listens there
  std::string why;       // when it did not open
};
Reach reach(const Endpoint& endpoint, std::chrono::milliseconds timeout);
