#include "service_notify.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <cstdlib>

#include <win/trace.h>

#include "host/self_check.h"
#include "metrics/gateway.h"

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

// The period the service manager asked for in WATCHDOG_USEC (0: none). WATCHDOG_PID, when
// set, names the process it is meant for.
std::chrono::microseconds watchdogPeriod() {
  const char* pid = std::getenv("WATCHDOG_PID");
  if (pid && *pid && std::strtol(pid, nullptr, 10) != getpid()) return {};
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (!usec || !*usec) return {};
  return std::chrono::microseconds(std::strtoull(usec, nullptr, 10));
}

// Under a watchdog, while the run serves: WATCHDOG=1 every half period, sent only when the
// controller has just answered a request through the ORB within a quarter of it, so a
// wedged ORB lets the period run out; and STATUS= whenever what it says changes.
class Supervision {
 public:
  void start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable() || stopped_) return;
    const std::chrono::microseconds period = watchdogPeriod();
    thread_ = std::thread([this, period] { run(period); });
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
  ~Supervision() { stop(); }

 private:
  void run(std::chrono::microseconds period) {
    using namespace std::chrono;
    const auto tick = duration_cast<milliseconds>(period / 2);
    const auto bound = std::max(duration_cast<milliseconds>(period / 4), milliseconds(100));
    std::string said;
    std::unique_lock lock(mutex_);
    while (!stopped_) {
      lock.unlock();
      self_check::Verdict v = self_check::answers(bound);
      if (v.ok) notify("WATCHDOG=1");
      std::string status = "STATUS=published " + self_check::controllerName() + " at " +
                           self_check::address() + "; session: " +
                           (metrics::sessionsConnected.value() > 0 ? "connected" : "none");
      if (!v.ok) status = "STATUS=" + v.why;
      if (status != said) notify(status.c_str());
      said = status;
      lock.lock();
      wake_.wait_for(lock, std::max(tick, milliseconds(10)), [this] { return stopped_; });
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::thread thread_;
};
Supervision& supervision() {
  static Supervision instance;
  return instance;
}

}  // namespace

void notifyReady() {
  self_check::published();
  notify("READY=1");
  self_check::tellPublished();
  if (notifier() && watchdogPeriod().count()) supervision().start();
}

void notifyStopping() {
  static std::atomic<bool> sent{false};
  if (sent.exchange(true)) return;
  supervision().stop();
  self_check::stopping();
  notify("STOPPING=1");
}
