/*
 * Gives each browser an event stream, with browsers of the same controller sharing one Feed.
 * open() drops the feeds that have ended, then reuses or makes the feed for the controller, all
 * under one mutex, so two browsers arriving together cannot make two feeds for it. statusJson()
 * does not touch the feeds and reads the plant's last snapshot. StreamSlots::take() bounds the
 * slots, and holding() ties a slot to a stream so that both last equally long.
 */
#include "messages.h"

#include <nlohmann/json.hpp>


#include <map>
#include <mutex>
#include <vector>

#include "plant.h"

namespace {

class MonitorSource : public MessageSource {
 public:
  MonitorSource(Plant& plant, const FeedLimits& limits, unsigned maxFeeds)
      : plant_(plant), limits_(limits), maxFeeds_(maxFeeds) {}

  std::shared_ptr<http::Stream> open(const ControllerPath& c, const StreamStart& start) override {
    std::vector<std::unique_ptr<Feed>> ended;  // ended outside the lock: each may wait on a call
    std::shared_ptr<http::Stream> stream;
    {
      std::lock_guard lock(mutex_);
      for (auto it = feeds_.begin(); it != feeds_.end();) {
        if (!it->second || it->second->ended()) {  // null: a feed that could not be made
          ended.push_back(std::move(it->second));
          it = feeds_.erase(it);
        } else {
          ++it;
        }
      }
      // Feeds nobody reads linger a little for a page that comes back; not too many.
      if (feeds_.size() >= maxFeeds_)
        for (auto& [id, feed] : feeds_) feed->endIfIdle();
      // operator[] adds a null entry for a new controller. If making the Feed throws, that null
      // stays behind, and the loop above removes it on the next open().
      std::unique_ptr<Feed>& feed = feeds_[c.brief()];
      if (feed) stream = feed->open(start);
      // No stream from an existing feed means it takes no more readers, so a new one replaces it.
      // The old feed moves to ended and is destroyed after the mutex is released.
      if (!stream) {
        if (feed) ended.push_back(std::move(feed));
        feed = std::make_unique<Feed>(plant_, c, limits_);
        stream = feed->open(start);
      }
    }
    return stream;
  }

  std::string statusJson(const ControllerPath& c) const override {
    const std::string id = c.brief();
    std::string monitor = "none";
    const nlohmann::json plant = plant_.snapshot();
    // A controller that is not in the snapshot, or whose "monitor" is null, leaves "none", which
    // gives "monitor": false.
    for (const auto& e : plant["controllers"])
      if (e["id"] == id && e["monitor"].is_string()) monitor = e["monitor"];
    const bool has = monitor != "none";
    return nlohmann::json({{"monitor", has},
                           {"controller", id},
                           {"vouching", monitor},
                           {"message", has ? id + "'s messages come from its monitor"
                                           : id + " has no monitor: the console cannot show its messages"}})
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

 private:
  Plant& plant_;
  const FeedLimits limits_;
  const unsigned maxFeeds_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Feed>> feeds_;  // by HOST/NAME with its sites
};

class Holding : public http::Stream {
 public:
  Holding(std::shared_ptr<http::Stream> inner, std::shared_ptr<void> slot)
      : inner_(std::move(inner)), slot_(std::move(slot)) {}
  std::optional<std::string> next(std::chrono::milliseconds wait) override { return inner_->next(wait); }

 private:
  std::shared_ptr<http::Stream> inner_;
  std::shared_ptr<void> slot_;
};

}  // namespace

std::unique_ptr<MessageSource> monitorSource(Plant& plant, const FeedLimits& limits, unsigned maxFeeds) {
  return std::make_unique<MonitorSource>(plant, limits, maxFeeds);
}

// A failed exchange loads the current count into n, so the bound is tested again. With max_ 2 and
// one slot taken, two threads may both read 1: one makes it 2, the other then sees 2 and gets
// null.
std::shared_ptr<void> StreamSlots::take() {
  unsigned n = open_.load();
  do {
    if (n >= max_) return nullptr;
  } while (!open_.compare_exchange_weak(n, n + 1));
  // Points at the counter, which it does not own: its end gives the slot back.
  return std::shared_ptr<void>(static_cast<void*>(&open_), [this](void*) { open_.fetch_sub(1); });
}

std::shared_ptr<http::Stream> holding(std::shared_ptr<http::Stream> stream, std::shared_ptr<void> slot) {
  return std::make_shared<Holding>(std::move(stream), std::move(slot));
}

std::string sseEvent(const std::string& name, const std::string& data, const std::string& id) {
  std::string out;
  if (!id.empty()) out += "id: " + id + "\n";
  out += "event: " + name + "\n";
  size_t start = 0;
  // Data "a\nb" becomes "data: a\ndata: b\n", and empty data still gives one empty data line. The
  // name and id are written as they are, so they must hold no line break.
  for (;;) {
    size_t end = data.find('\n', start);
    out += "data: " + data.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out + "\n";
}
