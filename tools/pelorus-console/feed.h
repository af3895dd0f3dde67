// One controller's messages for every browser that watches it: one subscription to the
// gateway's monitor, whose records become Server-Sent Events in a bounded ring that all
// the browsers' streams read, each at its own pace from a cursor of its own. Delivery only
// appends to the ring, so a slow browser holds nobody: when the ring has moved past it,
// it is told with a gap event what it lost and goes on from the oldest event held.
#pragma once

#include <PelorusMonitor.hh>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "http/server.h"
#include "tools/pelorusctl/path.h"

class Plant;

struct FeedLimits {
  size_t events = 2000;              // the ring: events held at most
  size_t bytes = 4u << 20;           // and their bytes
  std::uint64_t prime = 500;         // a new subscription starts this far back
  std::chrono::milliseconds check{1000};   // how often the gateway is asked whether it is there
  std::chrono::milliseconds linger{10000}; // a feed nobody reads ends after this long
};

// Where a browser's stream begins.
struct StreamStart {
  std::uint64_t from = 0;  // the first sequence number wanted; 0: new messages only
  std::uint64_t recent = 0;  // with from 0: the last `recent` ones the console holds
};

class Hub;

class Feed {
 public:
  Feed(Plant& plant, ControllerPath path, FeedLimits limits);
  ~Feed();  // ends the subscription and the thread
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // A browser's stream, or nullptr when the feed has ended (the caller makes a new one).
  std::shared_ptr<http::Stream> open(const StreamStart& start);
  bool ended() const;
  void endIfIdle();  // asked when there are too many feeds

 private:
  void run();
  void subscribe();
  std::uint64_t startingPoint(const PelorusMonitor::GatewayStatus& s);
  void check();
  void unsubscribe();

  Plant& plant_;
  const ControllerPath path_;
  const FeedLimits limits_;
  std::shared_ptr<Hub> hub_;
  struct Remote;
  std::unique_ptr<Remote> remote_;  // the monitor, our observer, the subscription
  std::thread thread_;
};
