#include "accept_guard.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "metrics/gateway.h"

namespace {

using AcceptCall = int (*)(int, sockaddr*, socklen_t*);

// The accept this one stands in front of: the C library's, or a sanitizer's in between.
AcceptCall nextAccept() {
  static const auto next = reinterpret_cast<AcceptCall>(dlsym(RTLD_NEXT, "accept"));
  return next;
}

std::atomic<bool> refused{false};
std::mutex reserveMutex;
int reserve = -1;

// Frees the reserve for a moment to take the waiting connection and close it.
bool refuseWaiting(int listener) {
  std::lock_guard lock(reserveMutex);
  if (reserve < 0) return false;
  close(reserve);
  int waiting = nextAccept()(listener, nullptr, nullptr);
  if (waiting >= 0) close(waiting);
  reserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return waiting >= 0;
}

}  // namespace

namespace accept_guard {

void arm() {
  std::lock_guard lock(reserveMutex);
  if (reserve < 0) reserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool takeRefusal() { return refused.exchange(false); }

}  // namespace accept_guard

// Every accept of the process comes here: the ORB's listeners and any other.
extern "C" int accept(int listener, sockaddr* address, socklen_t* length) {
  int fd = nextAccept()(listener, address, length);
  if (fd >= 0 || (errno != EMFILE && errno != ENFILE)) return fd;
  int error = errno;
  refused.store(true);
  // Without the reserve (another thread took the descriptor it freed) the listener
  // still waits a little before it looks again, rather than spinning.
  if (refuseWaiting(listener))
    metrics::connectionsRefused.add();
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  errno = error;
  return -1;
}
