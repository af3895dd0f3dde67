// Where a controller's messages come from. The console asks a MessageSource for a stream
// of Server-Sent Events per browser. The monitor's source shares one subscription per
// controller among all the browsers that watch it (feed.h); each message's sequence number
// is its event id, and a browser resumes after the id it saw last.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "feed.h"
#include "http/server.h"
#include "tools/pelorusctl/path.h"

class Plant;

class MessageSource {
 public:
  virtual ~MessageSource() = default;
  // The events for one browser. Throws Failure or CORBA exceptions when none can be made.
  virtual std::shared_ptr<http::Stream> open(const ControllerPath& controller, const StreamStart& start) = 0;
  // {"monitor": bool, "controller", "message": TEXT}: what the plant and the pages show.
  virtual std::string statusJson(const ControllerPath& controller) const = 0;
};

// Messages from each controller's monitor, through at most maxFeeds subscriptions at once.
std::unique_ptr<MessageSource> monitorSource(Plant& plant, const FeedLimits& limits, unsigned maxFeeds);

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
