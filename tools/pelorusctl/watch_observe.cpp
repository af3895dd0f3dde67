// watch (the default): subscribes an observer of the tool's own to the gateway's monitor,
// which leaves the controller's session alone. Each message prints with its sequence
// number; what the watch missed prints as a gap. A gateway that stops answering is said
// to be gone, with the time, and the watch waits for it, resolves its name again and goes
// on from the last number it saw.
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>

#include "bridge/exception_text.h"
#include "monitor_client.h"
#include "watch_common.h"
#include "wide.h"

namespace {

// Records waiting to be shown. A batch that does not fit is refused, and the gateway
// sends it again later (or says it is lost): the tool never drops a record unsaid.
constexpr size_t kMaxRecordsWaiting = 20000;

class Observer : public POA_PelorusMonitor::Observer {
 public:
  void deliver(const PelorusMonitor::RecordList& batch) override {
    {
      std::lock_guard lock(mutex_);
      if (waiting_.size() + batch.length() > kMaxRecordsWaiting) throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
      for (CORBA::ULong i = 0; i < batch.length(); ++i) waiting_.push_back(batch[i]);
    }
    WakePipe::wake();
  }
  std::deque<PelorusMonitor::Record> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(waiting_, {});
  }

 private:
  std::mutex mutex_;
  std::deque<PelorusMonitor::Record> waiting_;
};

class Watch {
 public:
  Watch(Context& ctx, const WatchOptions& o) : ctx_(ctx), o_(o) {
    path_ = parseObjectPath(o.path, thisComputer()).controller;
    poa_ = ctx.poa();
    servant_ = new Observer;
    ctx.keep(servant_.in());
    PortableServer::ObjectId_var id = poa_->activate_object(servant_);
    id_ = id;
    CORBA::Object_var obj = poa_->id_to_reference(id.in());
    self_ = PelorusMonitor::Observer::_narrow(obj);
  }
  ~Watch() {
    try {
      if (!CORBA::is_nil(monitor_) && subscription_) monitor_->unsubscribe(subscription_);
    } catch (const CORBA::Exception&) {
    }
    poa_->deactivate_object(id_);
  }

  void run();

 private:
  void subscribe(bool resuming);
  bool alive();           // a status() answered; notes the last sequence reported
  void lost(const std::string& why);
  bool show(const PelorusMonitor::Record& r);  // false when the record ends the watch's subscription
  void notice(const std::string& what, nlohmann::json json);
  int intervalMs() const;

  WakePipe pipe_;  // first: the observer wakes it from its first delivery on
  Context& ctx_;
  const WatchOptions& o_;
  ControllerPath path_;
  PortableServer::POA_ptr poa_;
  PortableServer::Servant_var<Observer> servant_;
  PortableServer::ObjectId id_;
  PelorusMonitor::Observer_var self_;
  PelorusMonitor::Monitor_var monitor_;
  std::uint64_t subscription_ = 0;
  std::uint64_t previous_ = 0;  // the subscription of before the gateway went away
  std::uint64_t epoch_ = 0;     // of the run watched
  std::uint64_t last_ = 0;      // the last sequence shown
  std::uint64_t reported_ = 0;  // the last sequence the gateway reported
  unsigned seen_ = 0;
  bool gone_ = false;
};

int Watch::intervalMs() const {
  const CORBA::ULong ms = timeoutMs(ctx_.timeoutSeconds);
  return static_cast<int>(ms && ms < 2000 ? ms / 2 + 1 : 1000);
}

void Watch::notice(const std::string& what, nlohmann::json json) {
  json["time"] = wallText(nowMs());
  if (ctx_.json)
    ctx_.print("", {{"notice", json}}, true);
  else
    std::cerr << "pelorusctl: watch: " << what << " at " << wallText(nowMs()) << '\n';
}

// Resolves the monitor anew (the gateway may have come back elsewhere) and subscribes
// from the message after the last one shown.
void Watch::subscribe(bool resuming) {
  CORBA::Object_var obj = ctx_.root()->resolve(monitorName(path_));
  monitor_ = PelorusMonitor::Monitor::_narrow(obj);
  if (CORBA::is_nil(monitor_)) throw Failure(path_.brief() + ": its monitor binding is no monitor");
  PelorusMonitor::GatewayStatus_var s = monitor_->status();
  std::uint64_t from = 0;
  if (!resuming) {
    epoch_ = s->epoch;
    if (o_.since >= 0) from = static_cast<std::uint64_t>(o_.since);
  } else if (s->epoch != epoch_) {
    // A new process numbers its messages anew: those the old one had and never sent are
    // known only by the last number it reported.
    const std::uint64_t unseen = reported_ > last_ ? reported_ - last_ : 0;
    notice("the gateway restarted (started " + wallText(s->epoch) + "); of the previous run " +
               (unseen ? std::to_string(unseen) + " lost, #" + std::to_string(last_ + 1) + " to #" +
                             std::to_string(reported_)
                       : std::string("none lost")) +
               "; continuing from its first held message",
           {{"event", "restarted"}, {"epoch", s->epoch}, {"lost", unseen}});
    epoch_ = s->epoch;
    last_ = reported_ = 0;
    from = 1;
  } else {
    // The same process: the subscription it may still be retrying is ended first.
    if (previous_) {
      try {
        monitor_->unsubscribe(previous_);
      } catch (const CORBA::Exception&) {
      }
    }
    from = last_ + 1;
    const bool noneLost = s->lastSequence < from || (s->firstHeld && s->firstHeld <= from);
    notice(std::string("continuing from #") + std::to_string(from) +
               (noneLost ? ": none lost" : ": some are no longer held (gap follows)"),
           {{"event", "resumed"}, {"from", from}, {"noneLost", noneLost}});
  }
  reported_ = std::max(reported_, static_cast<std::uint64_t>(s->lastSequence));
  subscription_ = monitor_->subscribe(self_, from);
  previous_ = 0;
}

bool Watch::alive() {
  try {
    PelorusMonitor::GatewayStatus_var s = monitor_->status();
    if (s->epoch != epoch_) return false;  // another process behind the same address
    reported_ = std::max(reported_, static_cast<std::uint64_t>(s->lastSequence));
    return true;
  } catch (const CORBA::Exception& e) {
    lost(exceptionText(e));
    return false;
  }
}

void Watch::lost(const std::string& why) {
  if (std::exchange(gone_, true)) return;
  previous_ = std::exchange(subscription_, 0);
  notice("the gateway " + path_.brief() + " went away (" + why + "); waiting for it",
         {{"event", "gone"}, {"why", why}, {"last", last_}});
}

bool Watch::show(const PelorusMonitor::Record& r) {
  if (r.kind == PelorusMonitor::droppedRecord) {
    notice("the gateway dropped this watch (it did not answer in time); subscribing again",
           {{"event", "dropped"}, {"last", r.last}});
    subscription_ = 0;
    return false;
  }
  if (r.epoch != epoch_ || r.last <= last_) return true;  // another run's, or seen already
  if (r.kind == PelorusMonitor::gapRecord) {
    ctx_.print("[" + std::to_string(r.first) + ".." + std::to_string(r.last) + "] gap: lost " +
                   std::to_string(r.lost) + ", from #" + std::to_string(r.first) + " to #" +
                   std::to_string(r.last) + " (" + r.reason.in() + ")",
               {{"gap", {{"first", r.first}, {"last", r.last}, {"lost", r.lost},
                         {"reason", r.reason.in()}}}},
               true);
  } else {
    const PelorusMonitor::Message& m = r.content;
    MessageLine line = messageLine(m.dateTime, m.number, fromWide(m.source.in()),
                                   fromWide(m.destination.in()), fromWide(m.description.in()),
                                   m.value);
    line.json["sequence"] = r.first;
    line.json["epoch"] = r.epoch;
    ctx_.print("[" + std::to_string(r.first) + "] " + line.text, line.json, true);
    ++seen_;
  }
  last_ = r.last;
  return true;
}

void Watch::run() {
  subscribe(false);
  std::cerr << "watching " << path_.brief() << " through its monitor (from "
            << (o_.since >= 0 ? "#" + std::to_string(o_.since) : std::string("now"))
            << "); Ctrl+C stops\n";
  auto nextCheck = std::chrono::steady_clock::now();
  while (!WakePipe::stopRequested() && (o_.count == 0 || seen_ < o_.count)) {
    pipe_.wait(intervalMs());
    bool resubscribe = false;
    for (const auto& r : servant_->take()) {
      if (o_.count && seen_ == o_.count) break;
      if (!show(r)) resubscribe = true;
    }
    if (std::chrono::steady_clock::now() < nextCheck && !resubscribe) continue;
    nextCheck = std::chrono::steady_clock::now() + std::chrono::milliseconds(intervalMs());
    if (!gone_ && !resubscribe && alive()) continue;
    if (!gone_ && !resubscribe) lost("it is another process now");
    try {
      subscribe(true);
      if (gone_) notice("the gateway " + path_.brief() + " is back", {{"event", "back"}});
      gone_ = false;
    } catch (const CORBA::Exception&) {
      // still away (its name unbound, or it does not answer): tried at the next check
    } catch (const Failure&) {
    }
  }
}

}  // namespace

void watchObserving(Context& ctx, const WatchOptions& o) {
  Watch watch(ctx, o);
  watch.run();
}
