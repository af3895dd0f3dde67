#include "library.h"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace http::library {
namespace {

[[noreturn]] void missing(const std::string& what) {
  const char* why = dlerror();
  throw std::runtime_error("the HTTP library " PELORUS_MICROHTTPD " " + what +
                           (why ? std::string(": ") + why : std::string()) +
                           " (install libmicrohttpd)");
}

template <class F>
void find(void* library, const char* name, F& into) {
  into = reinterpret_cast<F>(dlsym(library, name));
  if (!into) missing(std::string("has no ") + name);
}

Functions load() {
  // By the name the dynamic loader would have looked for (its soname), so that the one
  // installed is found. Never unloaded: a daemon's threads run its code until they stop.
  void* library = dlopen(PELORUS_MICROHTTPD, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!library) missing("cannot be loaded");
  Functions f{};
  find(library, "MHD_start_daemon", f.startDaemon);
  find(library, "MHD_stop_daemon", f.stopDaemon);
  find(library, "MHD_get_daemon_info", f.daemonInfo);
  find(library, "MHD_get_connection_info", f.connectionInfo);
  find(library, "MHD_get_connection_values", f.connectionValues);
  find(library, "MHD_create_response_from_callback", f.responseFromCallback);
  find(library, "MHD_create_response_from_buffer", f.responseFromBuffer);
  find(library, "MHD_add_response_header", f.addHeader);
  find(library, "MHD_queue_response", f.queueResponse);
  find(library, "MHD_destroy_response", f.destroyResponse);
  return f;
}

}  // namespace

const Functions& get() {
  static std::mutex mutex;
  static Functions functions{};
  static bool loaded = false;
  std::lock_guard lock(mutex);  // a failed load is tried again by the next start
  if (!loaded) {
    functions = load();
    loaded = true;
  }
  return functions;
}

}  // namespace http::library
