// What both kinds of watch share: the options, the wake-up pipe that Ctrl+C and the
// tool's servants write to, and the line a message prints as.
#pragma once

#include <KelProv.hh>

#include <nlohmann/json.hpp>

#include <atomic>
#include <string>

#include "context.h"

struct WatchOptions {
  std::string path, name, option, reply;
  bool clear = false;
  bool connect = false;     // connect with events of the tool's own instead of observing
  unsigned count = 0;       // 0: until Ctrl+C
  long long since = -1;     // the first sequence number wanted; -1: new messages only
};

// The self-pipe: open while a watch runs; Ctrl+C and SIGTERM end the watch through it.
class WakePipe {
 public:
  WakePipe();
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  static void wake();      // from any thread
  bool wait(int timeoutMs);  // false when it timed out; drains what woke it
  static bool stopRequested();

 private:
  int fds_[2] = {-1, -1};
};

// One message's fields, as text (TIME #NUMBER SOURCE -> DESTINATION: DESCRIPTION (VALUE))
// and as JSON.
struct MessageLine {
  std::string text;
  nlohmann::json json;
};
MessageLine messageLine(const KelProv::Variant& dateTime, long number, const std::string& source,
                        const std::string& destination, const std::string& description,
                        const KelProv::Variant& value);

void watchConnected(Context& ctx, const WatchOptions& o);
void watchObserving(Context& ctx, const WatchOptions& o);
