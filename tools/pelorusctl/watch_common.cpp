/*
 * Turns signals and queued events into wake-ups of one polling loop, and builds a message's text
 * and JSON. A signal sets stopAsked and writes a byte to the pipe; wait returns, and the loop then
 * reads stopRequested. The write end is a global because a signal handler is passed no object, so
 * only one WakePipe may exist at a time.
 */
#include "watch_common.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "value.h"

namespace {

int wakeFd = -1;
std::atomic<bool> stopAsked{false};
struct sigaction oldInt = {}, oldTerm = {};

extern "C" void onStopSignal(int) {
  if (stopAsked.exchange(true)) _exit(130);  // a second Ctrl+C while stopping
  WakePipe::wake();
}

std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

}  // namespace

WakePipe::WakePipe() {
  if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw Failure("watch: no pipe");
  wakeFd = fds_[1];
  struct sigaction sa = {};
  sa.sa_handler = onStopSignal;  // no SA_RESTART: a wait in poll ends at once
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &oldInt);
  sigaction(SIGTERM, &sa, &oldTerm);
}

WakePipe::~WakePipe() {
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  wakeFd = -1;
  close(fds_[0]);
  close(fds_[1]);
}

void WakePipe::wake() {
  char byte = 1;
  if (wakeFd >= 0) [[maybe_unused]] ssize_t n = write(wakeFd, &byte, 1);
}

bool WakePipe::wait(int timeoutMs) {
  pollfd p = {fds_[0], POLLIN, 0};
  int ready = poll(&p, 1, timeoutMs);
  char buf[256];
  // Reads until the non-blocking pipe is empty: several wakes can merge into one return, so
  // callers must take everything queued.
  while (read(fds_[0], buf, sizeof buf) > 0) {
  }
  // A poll cut short by a signal gives -1, hence false, though a stop was asked.
  return ready > 0;
}

bool WakePipe::stopRequested() { return stopAsked.load(); }

MessageLine messageLine(const KelProv::Variant& time, long number, const std::string& source,
                        const std::string& destination, const std::string& description,
                        const KelProv::Variant& value) {
  std::string when = formatValue(time);
  // "date:2024-05-01T12:30:00" loses its five-character tag; other types keep theirs.
  if (when.rfind("date:", 0) == 0) when.erase(0, 5);
  return {when + " #" + std::to_string(number) + " " + orDash(source) + " -> " +
              orDash(destination) + ": " + description + " (" + formatValue(value) + ")",
          {{"dateTime", valueJson(time)},
           {"number", number},
           {"source", source},
           {"destination", destination},
           {"description", description},
           {"value", valueJson(value)}}};
}
