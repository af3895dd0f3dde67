// The last messages, numbered without holes, bounded by their count and their bytes:
// what an observer that comes late or falls behind can still be sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "held_message.h"

class MessageRing {
 public:
  MessageRing(std::size_t maxMessages, std::size_t maxBytes);

  // Holds the next message (its sequence one past the last), letting the oldest go
  // while either bound is passed; the newest is always held.
  void push(HeldPtr message);

  // The held message numbered `sequence`, or null when it is not held.
  HeldPtr at(std::uint64_t sequence) const;
  std::uint64_t first() const;  // the oldest held, or last() + 1 when none is
  std::uint64_t last() const { return last_; }  // the newest ever pushed, 0 before any
  std::size_t bytes() const { return bytes_; }
  std::size_t size() const { return held_.size(); }

 private:
  const std::size_t maxMessages_;
  const std::size_t maxBytes_;
  std::deque<HeldPtr> held_;
  std::size_t bytes_ = 0;
  std::uint64_t last_ = 0;
};
