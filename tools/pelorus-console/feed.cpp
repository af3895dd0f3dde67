#include "feed.h"

#include <PelorusMonitor.hh>

#include <nlohmann/json.hpp>

#include "bridge/exception_text.h"
#include "messages.h"
#include "plant.h"
#include "tools/pelorusctl/context.h"
#include "tools/pelorusctl/monitor_client.h"
#include "tools/pelorusctl/watch_common.h"
#include "tools/pelorusctl/wide.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kKeepAlive{15};  // a quiet stream's comment: a gone browser fails it
constexpr size_t kMaxPiece = 64 * 1024;         // one answer to a browser's read at most

std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct Event {
  std::uint64_t first = 0, last = 0;  // the sequence numbers it covers; 0 for notices
  std::uint64_t run = 0;              // the gateway's runs this feed has seen, counted
  std::string text;                   // the whole SSE event
};

std::string gapText(std::uint64_t first, std::uint64_t last, std::uint64_t lost, const std::string& reason) {
  const std::string line = "[" + std::to_string(first) + ".." + std::to_string(last) + "] gap: lost " +
                           std::to_string(lost) + ", from #" + std::to_string(first) + " to #" +
                           std::to_string(last) + " (" + reason + ")";
  return sseEvent("gap",
                  dump({{"first", first}, {"last", last}, {"lost", lost}, {"reason", reason}, {"line", line}}),
                  std::to_string(last));
}

// A record as `pelorusctl watch` shows it, as an event; nothing for a dropped record.
std::optional<Event> eventOf(const PelorusMonitor::Record& r) {
  if (r.kind == PelorusMonitor::gapRecord) return Event{r.first, r.last, 0, gapText(r.first, r.last, r.lost, r.reason.in())};
  if (r.kind != PelorusMonitor::messageRecord) return std::nullopt;
  const PelorusMonitor::Message& m = r.content;
  MessageLine line = messageLine(m.dateTime, m.number, fromWide(m.source.in()), fromWide(m.destination.in()),
                                 fromWide(m.description.in()), m.value);
  line.json["sequence"] = r.first;
  line.json["epoch"] = r.epoch;
  line.json["received"] = r.time;
  line.json["line"] = "[" + std::to_string(r.first) + "] " + line.text;
  return Event{r.first, r.last, 0, sseEvent("message", dump(line.json), std::to_string(r.first))};
}

std::string noticeText(nlohmann::json j) {
  j["time"] = nowMs();
  return sseEvent("notice", dump(j));
}

}  // namespace

class Reader;

// What the feed's thread, its observer and the browsers' streams share, under one mutex.
class Hub {
 public:
  explicit Hub(const FeedLimits& limits) : limits(limits) {}

  // The observer's delivery: appends and returns at once. True when the gateway dropped us.
  bool accept(const PelorusMonitor::RecordList& batch) {
    std::vector<std::pair<std::uint64_t, Event>> made;  // formatted before the lock is taken
    bool dropped = false;
    for (CORBA::ULong i = 0; i < batch.length(); ++i) {
      if (batch[i].kind == PelorusMonitor::droppedRecord) dropped = true;
      if (auto e = eventOf(batch[i])) made.emplace_back(batch[i].epoch, std::move(*e));
    }
    std::lock_guard lock(mutex);
    for (auto& [epochOf, e] : made) {
      if (epochOf != epoch || e.last <= last) continue;  // another run's, or sent again on a resume
      last = e.last;
      reported = std::max(reported, last);
      append(std::move(e));
    }
    if (dropped) this->dropped = true;
    changed.notify_all();
    return dropped;
  }

  // Under the mutex.
  void append(Event e) {
    e.run = run;
    bytes += e.text.size();
    ring.push_back(std::move(e));
    while (ring.size() > limits.events || (bytes > limits.bytes && ring.size() > 1)) {
      if (ring.front().last) evictedLast = ring.front().last;
      evictedRun = ring.front().run;
      bytes -= ring.front().text.size();
      ring.pop_front();
      ++base;
    }
  }
  void notice(const nlohmann::json& j) {
    append(Event{0, 0, 0, noticeText(j)});
    changed.notify_all();
  }
  std::uint64_t end() const { return base + ring.size(); }
  // The lowest sequence number the ring holds; last + 1 when it holds none.
  std::uint64_t lowestHeld() const {
    for (const Event& e : ring)
      if (e.first && e.run == run) return e.first;
    return last + 1;
  }
  // Where a browser begins; mark: the ring's index from which it may look.
  void place(Reader& r, std::uint64_t mark);
  static std::uint64_t wantedFrom(const Reader& r);
  // A browser's stream, or nullptr once the feed has ended.
  static std::shared_ptr<Reader> join(const std::shared_ptr<Hub>& hub, StreamStart start);
  // Changes the status event only when it says something new.
  void setStatus(const nlohmann::json& j) {
    std::string text = "retry: 5000\n" + sseEvent("status", dump(j));
    if (text == status) return;
    status = std::move(text);
    ++statusVersion;
    changed.notify_all();
  }

  const FeedLimits limits;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Event> ring;
  std::uint64_t base = 0;  // the index of ring.front()
  size_t bytes = 0;
  std::uint64_t evictedLast = 0, evictedRun = 0;
  std::uint64_t epoch = 0, run = 0;
  std::uint64_t last = 0;      // the last sequence in the ring
  std::uint64_t reported = 0;  // the last sequence the gateway reported
  bool subscribed = false, dropped = false, ended = false, stopAsked = false;
  std::string status;  // the status event, "" until the first attempt ended
  unsigned statusVersion = 0;
  unsigned readers = 0;
  Clock::time_point idleSince = Clock::now();
  std::set<Reader*> pending;  // placed once subscribed
};

class Reader : public http::Stream {
 public:
  // With the hub's mutex held.
  Reader(std::shared_ptr<Hub> hub, StreamStart start) : hub_(std::move(hub)), start_(start) {
    ++hub_->readers;
    if (hub_->subscribed)
      hub_->place(*this, hub_->end());
    else
      hub_->pending.insert(this);
  }
  ~Reader() override {
    std::lock_guard lock(hub_->mutex);
    hub_->pending.erase(this);
    if (--hub_->readers == 0) hub_->idleSince = Clock::now();
  }

  std::optional<std::string> next(std::chrono::milliseconds wait) override {
    std::unique_lock lock(hub_->mutex);
    hub_->changed.wait_for(lock, wait, [&] { return ready(); });
    std::string out = take();
    lock.unlock();
    const auto now = Clock::now();
    if (out.empty() && now - written_ >= kKeepAlive) out = ": keep-alive\n\n";
    if (!out.empty()) written_ = now;
    return out;
  }

 private:
  friend class Hub;
  bool ready() const {
    if (hub_->status.empty()) return false;
    return statusSeen_ != hub_->statusVersion || !intro_.empty() || (placed_ && cursor_ < hub_->end());
  }
  std::string take();
  void catchUp(std::string& out);

  std::shared_ptr<Hub> hub_;
  StreamStart start_;
  bool placed_ = false;
  unsigned statusSeen_ = 0;
  std::string intro_;          // what this browser alone is told first
  std::uint64_t cursor_ = 0;   // the ring's index of the next event to look at
  std::uint64_t next_ = 1;     // the first sequence number not yet sent
  std::uint64_t run_ = 0;
  Clock::time_point written_ = Clock::now();
};

std::shared_ptr<Reader> Hub::join(const std::shared_ptr<Hub>& hub, StreamStart start) {
  std::lock_guard lock(hub->mutex);
  if (hub->ended || hub->stopAsked) return nullptr;
  return std::make_shared<Reader>(hub, start);
}

std::uint64_t Hub::wantedFrom(const Reader& r) { return r.start_.from; }

void Hub::place(Reader& r, std::uint64_t mark) {
  const StreamStart& start = r.start_;
  std::uint64_t from = start.from;
  if (!from && start.recent) from = reported >= start.recent ? reported - start.recent + 1 : 1;
  r.placed_ = true;
  r.run_ = run;
  if (!from) {  // new ones only
    r.cursor_ = std::max(mark, base);
    r.next_ = reported + 1;
    return;
  }
  if (from > reported + 1) {
    r.intro_ += noticeText({{"event", "resumed"}, {"from", 1}, {"asked", from},
                            {"why", "#" + std::to_string(from) + " is not of this run of the gateway"}});
    from = 1;
  }
  r.cursor_ = base;
  r.next_ = from;
  const std::uint64_t low = lowestHeld();
  if (from < low) {
    r.intro_ += gapText(from, low - 1, low - from, "no longer held by the console");
    r.next_ = low;
  }
}

void Reader::catchUp(std::string& out) {
  if (cursor_ >= hub_->base) return;
  cursor_ = hub_->base;
  if (hub_->evictedRun != run_) {  // the run it read was evicted whole: the new one's from its start
    run_ = hub_->evictedRun;
    next_ = 1;
  }
  if (hub_->evictedLast >= next_) {
    out += gapText(next_, hub_->evictedLast, hub_->evictedLast - next_ + 1, "this browser fell behind");
    next_ = hub_->evictedLast + 1;
  }
}

std::string Reader::take() {
  std::string out;
  if (hub_->status.empty()) return out;
  if (statusSeen_ != hub_->statusVersion) {
    out += hub_->status;
    statusSeen_ = hub_->statusVersion;
  }
  out += std::exchange(intro_, {});
  if (!placed_) return out;
  catchUp(out);
  while (cursor_ < hub_->end() && out.size() < kMaxPiece) {
    const Event& e = hub_->ring[cursor_++ - hub_->base];
    if (e.run != run_) {  // the gateway restarted: its numbers begin again
      run_ = e.run;
      next_ = 1;
    }
    if (e.last == 0) {
      out += e.text;
    } else if (e.last >= next_) {
      out += e.text;
      next_ = e.last + 1;
    }
  }
  return out;
}

namespace {

class Observer : public POA_PelorusMonitor::Observer {
 public:
  explicit Observer(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) {}
  void deliver(const PelorusMonitor::RecordList& batch) override { hub_->accept(batch); }

 private:
  std::shared_ptr<Hub> hub_;
};

}  // namespace

struct Feed::Remote {
  PortableServer::POA_var poa;
  PortableServer::ObjectId_var id;
  PelorusMonitor::Observer_var self;
  PelorusMonitor::Monitor_var monitor;
  std::uint64_t subscription = 0;
  bool everSubscribed = false;
  bool gone = false;  // told the browsers so; "back" follows
};

Feed::Feed(Plant& plant, ControllerPath path, FeedLimits limits)
    : plant_(plant), path_(std::move(path)), limits_(limits), hub_(std::make_shared<Hub>(limits)),
      remote_(std::make_unique<Remote>()) {
  int argc = 0;
  CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr);  // this process's ORB
  CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
  remote_->poa = PortableServer::POA::_narrow(obj);
  PortableServer::POAManager_var manager = remote_->poa->the_POAManager();
  manager->activate();
  PortableServer::Servant_var<Observer> servant = new Observer(hub_);
  remote_->id = remote_->poa->activate_object(servant);
  obj = remote_->poa->id_to_reference(remote_->id.in());
  remote_->self = PelorusMonitor::Observer::_narrow(obj);
  thread_ = std::thread([this] { run(); });
}

Feed::~Feed() {
  {
    std::lock_guard lock(hub_->mutex);
    hub_->stopAsked = true;
  }
  hub_->changed.notify_all();
  thread_.join();
}

std::shared_ptr<http::Stream> Feed::open(const StreamStart& start) { return Hub::join(hub_, start); }

bool Feed::ended() const {
  std::lock_guard lock(hub_->mutex);
  return hub_->ended;
}

void Feed::endIfIdle() {
  {
    std::lock_guard lock(hub_->mutex);
    if (hub_->readers) return;
    hub_->stopAsked = true;
  }
  hub_->changed.notify_all();
}

void Feed::run() {
  for (bool first = true;; first = false) {
    bool subscribed = false;
    {
      std::unique_lock lock(hub_->mutex);
      if (!first)
        hub_->changed.wait_for(lock, limits_.check, [&] { return hub_->stopAsked || hub_->dropped; });
      if (hub_->stopAsked || (!hub_->readers && Clock::now() - hub_->idleSince >= limits_.linger)) {
        hub_->ended = true;
        hub_->ring.clear();  // nobody reads it any more
        hub_->bytes = 0;
        break;
      }
      if (std::exchange(hub_->dropped, false)) {
        hub_->subscribed = false;
        hub_->notice({{"event", "dropped"}, {"last", hub_->last}});
      }
      subscribed = hub_->subscribed;
    }
    if (subscribed)
      check();
    else
      subscribe();
  }
  unsubscribe();
  try {
    remote_->poa->deactivate_object(remote_->id.in());
  } catch (const CORBA::Exception&) {
  }
}

void Feed::unsubscribe() {
  Remote& r = *remote_;
  if (!r.subscription || CORBA::is_nil(r.monitor)) return;
  try {
    r.monitor->unsubscribe(std::exchange(r.subscription, 0));
  } catch (const CORBA::Exception&) {
    // gone already; the gateway drops an observer that does not answer
  }
}

// Under the hub's mutex: where a subscription begins, and what the browsers are told.
std::uint64_t Feed::startingPoint(const PelorusMonitor::GatewayStatus& s) {
  Hub& h = *hub_;
  Remote& r = *remote_;
  if (r.everSubscribed && s.epoch != h.epoch) {
    const std::uint64_t unseen = h.reported > h.last ? h.reported - h.last : 0;
    ++h.run;
    h.notice({{"event", "restarted"}, {"epoch", s.epoch}, {"lost", unseen}});
    h.epoch = s.epoch;
    h.last = 0;
    h.reported = s.lastSequence;
    r.subscription = 0;  // the old process's number means nothing to the new one
    return 1;
  }
  h.epoch = s.epoch;
  h.reported = std::max<std::uint64_t>(h.reported, s.lastSequence);
  if (r.everSubscribed) {
    h.notice({{"event", "resumed"}, {"from", h.last + 1}});
    return h.last + 1;
  }
  std::uint64_t from = h.reported >= limits_.prime ? h.reported - limits_.prime + 1 : 1;
  for (Reader* reader : h.pending)
    if (const std::uint64_t wanted = Hub::wantedFrom(*reader)) from = std::min(from, wanted);
  return from;
}

void Feed::subscribe() {
  Remote& r = *remote_;
  const std::string id = path_.brief();
  try {
    r.monitor = plant_.monitor(path_);
    PelorusMonitor::GatewayStatus_var s = r.monitor->status();
    std::uint64_t from = 0, mark = 0;
    {
      std::lock_guard lock(hub_->mutex);
      from = startingPoint(s.in());
      mark = hub_->end();
    }
    unsubscribe();  // the one it may still be retrying, if the gateway is the same
    r.subscription = r.monitor->subscribe(r.self, from);
    std::lock_guard lock(hub_->mutex);
    hub_->subscribed = true;
    for (Reader* reader : hub_->pending) hub_->place(*reader, mark);
    hub_->pending.clear();
    if (std::exchange(r.gone, false)) hub_->notice({{"event", "back"}});
    r.everSubscribed = true;
    hub_->setStatus({{"monitor", true}, {"controller", id}, {"connected", true},
                     {"message", "watching " + id + " through its monitor"}});
  } catch (const Failure& f) {
    std::lock_guard lock(hub_->mutex);
    const bool none = f.code == "NO_MONITOR";
    hub_->setStatus({{"monitor", !none}, {"controller", id}, {"connected", false},
                     {"message", none ? id + " has no monitor: the console cannot show its messages"
                                      : std::string(f.what())}});
  } catch (const CORBA::Exception& e) {
    std::lock_guard lock(hub_->mutex);
    hub_->setStatus({{"monitor", true}, {"controller", id}, {"connected", false},
                     {"message", "the monitor of " + id + " does not answer (" + exceptionText(e) +
                                     "); waiting for it"}});
  }
}

void Feed::check() {
  try {
    PelorusMonitor::GatewayStatus_var s = remote_->monitor->status();
    std::lock_guard lock(hub_->mutex);
    if (s->epoch != hub_->epoch) {  // another process behind the name: subscribe() says so
      hub_->subscribed = false;
      return;
    }
    hub_->reported = std::max<std::uint64_t>(hub_->reported, s->lastSequence);
  } catch (const CORBA::Exception& e) {
    std::lock_guard lock(hub_->mutex);
    hub_->subscribed = false;
    remote_->gone = true;
    hub_->notice({{"event", "gone"}, {"why", exceptionText(e)}, {"last", hub_->last}});
  }
}
