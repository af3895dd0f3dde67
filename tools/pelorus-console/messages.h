// Where a controller's messages come from. The console asks a MessageSource for a stream
// of Server-Sent Events per browser; today's source has no monitor to ask and says so.
// A source built on the gateway's monitor plugs in here: it resumes after lastEventId
// (each message's sequence number is its event id) and marks the gaps it cannot fill.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "http/server.h"
#include "tools/pelorusctl/path.h"

class MessageSource {
 public:
  virtual ~MessageSource() = default;
  // The events for one browser, from the message after lastEventId when given.
  virtual std::shared_ptr<http::Stream> open(const ControllerPath& controller,
                                             std::optional<unsigned long long> lastEventId) = 0;
  // {"monitor": bool, "message": TEXT}: what the plant and the pages show.
  virtual std::string statusJson(const ControllerPath& controller) const = 0;
};

// No monitor yet: an event "status" that says so, then a comment now and then so that a
// browser that went away is noticed.
std::unique_ptr<MessageSource> noMonitorSource();

// The event streams open at once, bounded: open() gives a slot, or nothing when all are
// taken; the slot is given back when the stream ends.
class StreamSlots {
 public:
  explicit StreamSlots(unsigned max) : max_(max) {}
  std::shared_ptr<void> take();
  unsigned open() const { return open_.load(); }

 private:
  const unsigned max_;
  std::atomic<unsigned> open_{0};
};

// The stream with its slot held for as long as it lasts.
std::shared_ptr<http::Stream> holding(std::shared_ptr<http::Stream> stream, std::shared_ptr<void> slot);

// One Server-Sent Event: "id: ID\nevent: NAME\ndata: ...\n\n" (a line of data per line of text).
std::string sseEvent(const std::string& name, const std::string& data, const std::string& id = {});
