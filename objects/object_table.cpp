#include "object_table.h"

#include <malloc.h>

#include <algorithm>
#include <iterator>
#include <string>

#include <win/trace.h>

#include "metrics/gateway.h"

namespace {

// Freeing this many objects at once leaves enough free memory in the allocator's arenas
// to be worth handing back to the system, which the allocator does not do by itself.
constexpr std::size_t kTrimAfter = 1024;

std::mutex logMutex;
ObjectTable::Log& logSink() {
  static ObjectTable::Log log;
  return log;
}

}  // namespace

void ObjectTable::setLog(Log log) {
  std::lock_guard lock(logMutex);
  logSink() = std::move(log);
}

ObjectTable::Added ObjectTable::add(PortableServer::POA_ptr poa, const PortableServer::ObjectId& id,
                                    std::shared_ptr<Usage> usage) {
  Added result = Added::yes;
  bool firstRefusal = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      result = Added::closed;
    } else if (most_ != 0 && entries_.size() >= most_) {
      result = Added::full;
      firstRefusal = !std::exchange(fullLogged_, true);
    } else {
      entries_.push_back({PortableServer::POA::_duplicate(poa), id, std::move(usage)});
    }
  }
  if (firstRefusal) logFull();
  if (result == Added::yes) metrics::objectsLive.add();
  if (result == Added::yes) sweepIfDue();
  return result;
}

void ObjectTable::close() {
  std::vector<Entry> taken;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    taken.swap(entries_);
  }
  deactivate(std::move(taken));
}

void ObjectTable::abandon() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  metrics::objectsLive.sub(static_cast<std::int64_t>(entries_.size()));
  std::vector<Entry>().swap(entries_);
}

void ObjectTable::sweepIfDue() {
  if (idle_.count() == 0) return;
  auto now = Usage::Clock::now();
  auto due = nextSweep_.load();
  if (now.time_since_epoch().count() < due) return;
  auto next = (now + std::chrono::duration_cast<Usage::Clock::duration>(idle_) / 4)
                  .time_since_epoch()
                  .count();
  if (!nextSweep_.compare_exchange_strong(due, next)) return;  // another thread sweeps

  std::vector<Entry> expired;
  {
    std::lock_guard lock(mutex_);
    auto idleSince = now - idle_;
    auto kept = std::partition(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return !e.usage->idleSince(idleSince); });
    std::move(kept, entries_.end(), std::back_inserter(expired));
    entries_.erase(kept, entries_.end());
    if (expired.size() >= kTrimAfter) entries_.shrink_to_fit();
    if (entries_.size() < most_) fullLogged_ = false;  // room again: a refusal is news
  }
  deactivate(std::move(expired));
}

std::size_t ObjectTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// The POA finishes the calls still running in an object before it lets the servant go;
// an object the POA no longer knows (its ORB going down) has nothing left to do.
void ObjectTable::deactivate(std::vector<Entry> entries) {
  metrics::objectsLive.sub(static_cast<std::int64_t>(entries.size()));
  metrics::objectsReclaimed.add(entries.size());
  for (const Entry& e : entries) {
    try {
      e.poa->deactivate_object(e.id);
    } catch (const CORBA::Exception& e) {
      TRACE_DETAIL("a reclaimed object was already gone: %s", e._name());
    }
  }
  const bool many = entries.size() >= kTrimAfter;
  std::vector<Entry>().swap(entries);
  if (many) malloc_trim(0);
}

void ObjectTable::logFull() const {
  static constexpr char kFormat[] =
      "Objects were refused: a connection holds as many as PELORUS_MAX_OBJECTS allows. : %s";
  const std::string most = std::to_string(most_);
  Log log;
  {
    std::lock_guard lock(logMutex);
    log = logSink();
  }
  if (log)
    log(kFormat, most.c_str());
  else
    platform::traceWrite(platform::kTraceWarning, kFormat, most.c_str());
}
