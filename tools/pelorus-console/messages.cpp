#include "messages.h"

#include <nlohmann/json.hpp>

#include <thread>

namespace {

// How often a quiet stream sends a comment: a browser that went away fails that write.
constexpr std::chrono::seconds kKeepAlive{15};

class NoMonitorStream : public http::Stream {
 public:
  explicit NoMonitorStream(std::string status) : status_(std::move(status)) {}
  std::optional<std::string> next(std::chrono::milliseconds wait) override {
    if (!sent_) {
      sent_ = true;
      last_ = std::chrono::steady_clock::now();
      // retry: a browser that lost the stream asks again after this long (ms).
      return "retry: 10000\n" + sseEvent("status", status_);
    }
    std::this_thread::sleep_for(wait);
    if (std::chrono::steady_clock::now() - last_ < kKeepAlive) return std::string();
    last_ = std::chrono::steady_clock::now();
    return std::string(": keep-alive\n\n");
  }

 private:
  std::string status_;
  bool sent_ = false;
  std::chrono::steady_clock::time_point last_;
};

class NoMonitor : public MessageSource {
 public:
  std::shared_ptr<http::Stream> open(const ControllerPath& c, std::optional<unsigned long long>) override {
    return std::make_shared<NoMonitorStream>(statusJson(c));
  }
  std::string statusJson(const ControllerPath& c) const override {
    return nlohmann::json({{"monitor", false},
                           {"controller", c.brief()},
                           {"message", "no monitor yet: the console cannot show " + c.brief() +
                                           "'s messages"}})
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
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

std::unique_ptr<MessageSource> noMonitorSource() { return std::make_unique<NoMonitor>(); }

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
  for (;;) {
    size_t end = data.find('\n', start);
    out += "data: " + data.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out + "\n";
}
