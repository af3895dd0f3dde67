// One observer's subscription, shared by the monitor and the observer's delivery thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <thread>

#include "monitor.h"

// One subscription. Its state is the monitor's, under the monitor's mutex; its thread
// alone calls the observer.
struct Monitor::Link {
  std::uint64_t id = 0;
  PelorusMonitor::Observer_var observer;
  std::uint64_t cursor = 1;  // the next sequence to send
  bool closing = false;
  bool waiting = false;
  bool dropped = false;
  bool done = false;
  std::condition_variable wake;
  std::thread thread;
};
