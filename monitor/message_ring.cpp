/*
 * Appends each new message and drops the oldest while a bound is passed; since sequences are
 * consecutive, at() finds a message by subtraction.
 */
#include "message_ring.h"

#include <utility>

MessageRing::MessageRing(std::size_t maxMessages, std::size_t maxBytes)
    : maxMessages_(maxMessages ? maxMessages : 1), maxBytes_(maxBytes) {}

void MessageRing::push(HeldPtr message) {
  last_ = message->sequence;
  bytes_ += message->bytes;
  held_.push_back(std::move(message));
  while (held_.size() > 1 && (held_.size() > maxMessages_ || bytes_ > maxBytes_)) {
    bytes_ -= held_.front()->bytes;
    held_.pop_front();
  }
}

std::uint64_t MessageRing::first() const {
  return held_.empty() ? last_ + 1 : held_.front()->sequence;
}

HeldPtr MessageRing::at(std::uint64_t sequence) const {
  const std::uint64_t oldest = first();
  if (sequence < oldest || sequence > last_) return nullptr;
  // With 5 to 9 held, a request for 7 reads index 2.
  return held_[static_cast<std::size_t>(sequence - oldest)];
}
