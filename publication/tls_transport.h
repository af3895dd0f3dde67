// The ORB's TLS transport. Including this header links it in, and a linked transport
// registers itself: giop:ssl endpoints and the ssl* settings (sslCAFile, sslKeyFile,
// sslKeyPassword, sslVerifyMode) then work from ORB options, ORB... environment
// variables and the OMNIORB_CONFIG file alike. Without sslCAFile it stays off.
#pragma once

#include <omniORB4/CORBA.h>
#include <omniORB4/sslContext.h>

#include <cstdio>
#include <cstring>

namespace tls_transport {

// The ORB's log lines, as it writes them itself, less the transport's note that it is
// off: at the ORB's default trace level that note would stand on standard error of every
// run without TLS, which is the normal case and no warning.
inline void logWithoutOffNote(const char* line) {
  if (!std::strstr(line, "SSL CA certificate location is not set")) std::fputs(line, stderr);
}

}  // namespace tls_transport

// CORBA::ORB_init with the TLS transport prepared. The transport reads the private key of
// sslKeyFile only when a password is set; without one it would offer the certificate
// alone and every handshake would fail. An empty default password lets an unencrypted key
// load, while an encrypted key whose sslKeyPassword is missing fails ORB_init plainly.
// `options` are ORB_init's own option table, if any.
inline CORBA::ORB_ptr initOrbWithTls(int& argc, char** argv, const char* options[][2] = nullptr) {
  if (!sslContext::key_file_password) sslContext::key_file_password = "";
  // The note comes from ORB_init alone; the ORB's own logging (to its traceFile, when one
  // is set) resumes after it.
  struct LogFilter {
    LogFilter() { omniORB::setLogFunction(&tls_transport::logWithoutOffNote); }
    ~LogFilter() { omniORB::setLogFunction(nullptr); }
  } filter;
  return CORBA::ORB_init(argc, argv, "", options);
}
