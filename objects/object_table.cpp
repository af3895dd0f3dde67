#include "object_table.h"

#include <algorithm>
#include <iterator>

#include <win/trace.h>

bool ObjectTable::add(PortableServer::POA_ptr poa, const PortableServer::ObjectId& id,
                      std::shared_ptr<Usage> usage) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    entries_.push_back({PortableServer::POA::_duplicate(poa), id, std::move(usage)});
  }
  sweepIfDue();
  return true;
}

void ObjectTable::close() {
  std::vector<Entry> taken;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    taken.swap(entries_);
  }
  deactivate(taken);
}

void ObjectTable::abandon() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  entries_.clear();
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
  }
  deactivate(expired);
}

std::size_t ObjectTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// The POA finishes the calls still running in an object before it lets the servant go;
// an object the POA no longer knows (its ORB going down) has nothing left to do.
void ObjectTable::deactivate(const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    try {
      e.poa->deactivate_object(e.id);
    } catch (const CORBA::Exception& e) {
      TRACE_DETAIL("a reclaimed object was already gone: %s", e._name());
    }
  }
}
