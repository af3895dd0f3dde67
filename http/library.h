// The HTTP library's functions, looked up in it when the first server starts: a program
// that serves nothing (the gateway without its metrics endpoint) never maps the library
// nor what it brings with it (its TLS library and the rest).
#pragma once

#include <microhttpd.h>

namespace http::library {

// The functions server.cpp calls, by the library's own declarations.
struct Functions {
  decltype(&MHD_start_daemon) startDaemon;
  decltype(&MHD_stop_daemon) stopDaemon;
  decltype(&MHD_get_daemon_info) daemonInfo;
  decltype(&MHD_get_connection_info) connectionInfo;
  decltype(&MHD_get_connection_values) connectionValues;
  decltype(&MHD_create_response_from_callback) responseFromCallback;
  decltype(&MHD_create_response_from_buffer) responseFromBuffer;
  decltype(&MHD_add_response_header) addHeader;
  decltype(&MHD_queue_response) queueResponse;
  decltype(&MHD_destroy_response) destroyResponse;
};

// Loads the library once (never unloaded) and gives its functions; throws
// std::runtime_error naming the library and why, when it or one of them is missing.
const Functions& get();

}  // namespace http::library
