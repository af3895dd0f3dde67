// The monitor: numbers every message the controller's session receives, holds the last
// ones in a ring, and sends them to each subscribed observer from a delivery thread of
// the observer's own. The provider's thread only reads the message and appends it; an
// observer that is slow, frozen or gone costs only its own thread.
#pragma once

#include <PelorusMonitor.hh>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "held_message.h"
#include "message_ring.h"
#include "monitor_settings.h"
#include "objects/event_sink.h"

class Monitor final : public MessageTap {
 public:
  explicit Monitor(MonitorSettings settings);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // The process's start, the epoch of every sequence number it gives.
  static std::uint64_t epoch();

  void tap(IKelMessage* message) override;
  // Numbers the message and holds it; every observer is woken for it.
  void publish(std::shared_ptr<HeldMessage> message);

  // From `from` on (0: from the next message); 0 when no more observers are taken.
  std::uint64_t subscribe(PelorusMonitor::Observer_ptr observer, std::uint64_t from);
  bool unsubscribe(std::uint64_t id);
  // Ends every delivery and waits for those under way (each bounded by the call
  // timeout). For the stop, once the callbacks are closed.
  void close();

  struct Counts {
    std::uint64_t messages = 0;  // numbered by this monitor
    std::uint64_t first = 0, last = 0;  // held; both 0 when none
    std::size_t observers = 0;   // subscribed and not dropped
  };
  Counts counts();

 private:
  struct Link;
  enum class Sent { ok, failed, gone, tooLarge };

  void run(const std::shared_ptr<Link>& link);
  // Waits for what the link has to send and moves its cursor past it; false when the
  // link closes.
  bool collect(Link& link, PelorusMonitor::RecordList& batch);
  Sent send(Link& link, const PelorusMonitor::RecordList& batch);
  // Whether the link closes within `wait`.
  bool closesWithin(Link& link, std::chrono::milliseconds wait);
  void tellDropped(Link& link, std::uint64_t lastSent);
  void reapLocked(std::vector<std::shared_ptr<Link>>& finished);

  const MonitorSettings settings_;
  std::mutex mutex_;  // held around the members below, never across a call out
  MessageRing ring_;
  std::uint64_t started_ = 0;  // the number before this monitor's first
  std::uint64_t published_ = 0;
  // Until the first observer comes (or when the ring's size was set), a message is only
  // counted: its fields are read from the provider, and the ring fed, once somebody
  // watches, so a gateway nobody observes calls its provider exactly as it always did.
  bool observed_ = false;
  std::uint64_t nextId_ = 0;
  bool closed_ = false;
  std::vector<std::shared_ptr<Link>> links_;
};
