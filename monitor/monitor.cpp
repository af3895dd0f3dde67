#include "monitor.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "bridge/exception_text.h"
#include "link.h"

namespace {
// Taken when the program loads: the epoch of the process's sequence numbers.
const std::uint64_t processStart = wallMs();
// The last number any monitor of the process gave: a monitor of a later run goes on
// from it, so numbers never repeat within one epoch.
std::atomic<std::uint64_t> processLast{0};
}  // namespace

std::uint64_t Monitor::epoch() { return processStart; }

Monitor::Monitor(MonitorSettings settings)
    : settings_(settings), ring_(settings.ringMessages, settings.ringBytes),
      observed_(settings.holdFromStart) {
  published_ = started_ = processLast.load();
}

Monitor::~Monitor() { close(); }

void Monitor::tap(IKelMessage* message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (!observed_) {
      processLast.store(++published_);
      return;
    }
  }
  try {
    publish(HeldMessage::read(message));
  } catch (const std::bad_alloc&) {
    TRACE_ERROR("no memory to hold a message for the monitor");
  } catch (...) {
    TRACE_WARNING("a message could not be read for the monitor: %s",
                  currentExceptionText().c_str());
  }
}

void Monitor::publish(std::shared_ptr<HeldMessage> message) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  message->sequence = ++published_;
  processLast.store(published_);
  ring_.push(std::move(message));
  for (auto& link : links_)
    if (link->waiting) link->wake.notify_one();  // a busy one finds it when it looks
}

std::uint64_t Monitor::subscribe(PelorusMonitor::Observer_ptr observer, std::uint64_t from) {
  auto link = std::make_shared<Link>();
  link->observer = PelorusMonitor::Observer::_duplicate(observer);
  omniORB::setClientCallTimeout(link->observer,
                                static_cast<CORBA::ULong>(settings_.callTimeout.count()));
  std::vector<std::shared_ptr<Link>> finished;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    reapLocked(finished);
    if (closed_ || links_.size() >= settings_.maxObservers) return 0;
    link->id = id = ++nextId_;
    // A number from before this run's first message, or one not given yet, starts at the
    // oldest held: the gap record then says what is gone.
    link->cursor = from == 0 || from > published_ + 1 ? published_ + 1 : from;
    try {
      link->thread = std::thread([this, link] { run(link); });
    } catch (const std::system_error& e) {
      TRACE_ERROR("no thread for an observer: %s", e.what());
      return 0;
    }
    links_.push_back(link);
    observed_ = true;
  }
  for (auto& f : finished) f->thread.join();
  return id;
}

bool Monitor::unsubscribe(std::uint64_t id) {
  std::vector<std::shared_ptr<Link>> finished;
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    for (auto& link : links_)
      if (link->id == id && !link->closing) {
        link->closing = found = true;
        link->wake.notify_one();
      }
    reapLocked(finished);
  }
  for (auto& f : finished) f->thread.join();
  return found;
}

// Links whose thread has ended leave the list; their threads are joined after the lock.
void Monitor::reapLocked(std::vector<std::shared_ptr<Link>>& finished) {
  auto end = std::stable_partition(links_.begin(), links_.end(),
                                   [](const auto& link) { return !link->done; });
  finished.insert(finished.end(), std::make_move_iterator(end),
                  std::make_move_iterator(links_.end()));
  links_.erase(end, links_.end());
}

void Monitor::close() {
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& link : links_) {
      link->closing = true;
      link->wake.notify_one();
    }
    links.swap(links_);
  }
  for (auto& link : links)
    if (link->thread.joinable()) link->thread.join();
}

Monitor::Counts Monitor::counts() {
  std::vector<std::shared_ptr<Link>> finished;
  Counts counts;
  {
    std::lock_guard lock(mutex_);
    reapLocked(finished);
    counts.messages = published_ - started_;
    if (ring_.size()) {
      counts.first = ring_.first();
      counts.last = ring_.last();
    }
    counts.observers = std::count_if(links_.begin(), links_.end(), [](const auto& link) {
      return !link->dropped && !link->closing;
    });
  }
  for (auto& f : finished) f->thread.join();
  return counts;
}
