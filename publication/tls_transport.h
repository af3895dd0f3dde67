// ORB_init for a program that links the ORB's TLS transport (the tools): including this
// header links it in. The gateway loads it only when asked (tls_loader.h).
#pragma once

#include <omniORB4/sslContext.h>

#include "tls_loader.h"

inline CORBA::ORB_ptr initOrbWithTls(int& argc, char** argv, const char* options[][2] = nullptr) {
  return tls_transport::initOrb(argc, argv, options, &sslContext::key_file_password);
}
