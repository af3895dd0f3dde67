// Makes the caller of each request known to the thread that serves it: the ORB's server
// request interceptor records the connection's TLS peer identity (on giop:ssl) and peer
// address before the upcall, and forgets them once the reply or exception is sent.
#pragma once

namespace caller_interceptor {

// Installs the interceptors for the process's ORB; once is enough, later calls do nothing.
void install();

}  // namespace caller_interceptor
