#include "service_notify.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>

#include <win/trace.h>

namespace {

using NotifyFunction = int (*)(int unsetEnvironment, const char* state);

// libsystemd and the six libraries it needs would cost every start their loading and
// relocations; only a run whose service manager asked to be told (NOTIFY_SOCKET) loads
// it, at its first notice.
NotifyFunction notifier() {
  static const NotifyFunction function = []() -> NotifyFunction {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (!socket || !*socket) return nullptr;
    void* library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    void* entry = library ? dlsym(library, "sd_notify") : nullptr;
    if (!entry) {
      const char* why = dlerror();
      TRACE_WARNING("NOTIFY_SOCKET is set but libsystemd's sd_notify is not available: %s",
                    why ? why : "no sd_notify");
    }
    return reinterpret_cast<NotifyFunction>(entry);
  }();
  return function;
}

void notify(const char* state) {
  NotifyFunction sdNotify = notifier();
  if (!sdNotify) return;  // no service manager listens
  int rc = sdNotify(0, state);
  if (rc < 0) TRACE_WARNING("telling the service manager %s failed: error %d", state, -rc);
}

}  // namespace

void notifyReady() { notify("READY=1"); }

void notifyStopping() {
  static std::atomic<bool> sent{false};
  if (!sent.exchange(true)) notify("STOPPING=1");
}
