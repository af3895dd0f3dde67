#include "service_notify.h"

#include <systemd/sd-daemon.h>

#include <atomic>

#include <win/trace.h>

namespace {

void notify(const char* state) {
  int rc = sd_notify(0, state);
  if (rc < 0) TRACE_WARNING("telling the service manager %s failed: error %d", state, -rc);
}

}  // namespace

void notifyReady() { notify("READY=1"); }

void notifyStopping() {
  static std::atomic<bool> sent{false};
  if (!sent.exchange(true)) notify("STOPPING=1");
}
