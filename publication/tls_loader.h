// ORB_init with the ORB's TLS transport. A transport in the process registers itself:
// giop:ssl endpoints and the ssl* settings (sslCAFile, sslKeyFile, sslKeyPassword,
// sslVerifyMode) then work from ORB options, ORB... environment variables and the
// OMNIORB_CONFIG file alike. Without sslCAFile it stays off.
//
// The gateway does not link the transport (this header names none of it): it loads it,
// with libssl and libcrypto, only when its settings ask for TLS, since their loading and
// relocations would be most of what every other start costs. The tools link it
// (tls_transport.h).
#pragma once

#include <omniORB4/CORBA.h>

#include <cstdio>
#include <cstring>

namespace tls_transport {

// The ORB's log lines, as it writes them itself, less the transport's note that it is
// off: at the ORB's default trace level that note would stand on standard error of every
// run without TLS, which is the normal case and no warning.
inline void logWithoutOffNote(const char* line) {
  if (!std::strstr(line, "SSL CA certificate location is not set")) std::fputs(line, stderr);
}

// CORBA::ORB_init with the transport prepared; keyPassword is the transport's
// sslContext::key_file_password (null: no transport in this process). The transport reads
// the private key of sslKeyFile only when a password is set; without one it would offer
// the certificate alone and every handshake would fail. An empty default password lets
// an unencrypted key load, while an encrypted key whose sslKeyPassword is missing fails
// ORB_init plainly. `options` are ORB_init's own option table, if any.
inline CORBA::ORB_ptr initOrb(int& argc, char** argv, const char* options[][2],
                              const char** keyPassword) {
  if (keyPassword && !*keyPassword) *keyPassword = "";
  // The note comes from ORB_init alone; the ORB's own logging (to its traceFile, when one
  // is set) resumes after it.
  struct LogFilter {
    LogFilter() { omniORB::setLogFunction(&logWithoutOffNote); }
    ~LogFilter() { omniORB::setLogFunction(nullptr); }
  } filter;
  return CORBA::ORB_init(argc, argv, "", options);
}

// The transport's sslContext::key_file_password when the transport is in the process:
// loaded here if the ORB settings of argv (and the environment and configuration file)
// ask for TLS, or there already. Null when neither; a transport that is asked for but
// cannot be loaded raises CORBA::INITIALIZE. (In pelorus_publication.)
const char** loadIfAsked(int argc, char** argv);

}  // namespace tls_transport

// ORB_init with the transport loaded first when the settings ask for it.
inline CORBA::ORB_ptr initOrbLoadingTls(int& argc, char** argv,
                                        const char* options[][2] = nullptr) {
  const char** keyPassword = tls_transport::loadIfAsked(argc, argv);
  return tls_transport::initOrb(argc, argv, options, keyPassword);
}
