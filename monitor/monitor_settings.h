// What the monitor holds and how it treats its observers; the host reads them at start.
#pragma once

#include <chrono>
#include <cstddef>

struct MonitorSettings {
  std::size_t ringMessages = 10000;
  std::size_t ringBytes = 16u << 20;
  // The ring is fed from the start when its size is set; otherwise only once the first
  // observer subscribes, so that a gateway nobody watches reads nothing more of its
  // provider than it always did.
  bool holdFromStart = false;
  std::size_t queueMessages = 5000;  // how far one observer may fall behind
  std::size_t maxObservers = 256;    // delivery threads at once
  std::size_t batch = 256;           // records in one call at most
  // and bytes of messages (as the ring counts them): well inside the ORB's message limit,
  // so a batch of large messages still goes out
  std::size_t batchBytes = 512u << 10;
  // How long a delivery waits for a batch to fill: a busy provider costs an observer one
  // call per batch instead of one per message.
  std::chrono::milliseconds linger{5};
  std::chrono::milliseconds callTimeout{5000};
  std::chrono::milliseconds dropAfter{30000};   // unanswered this long: dropped
  std::chrono::milliseconds tellDropped{60000}; // how long a dropped observer is told so
};
