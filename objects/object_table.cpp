#include "object_table.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>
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

ObjectTable::Key::Key(const PortableServer::ObjectId& id) : length_(id.length()) {
  CORBA::Octet* into = bytes_;
  if (length_ > kInline) {
    longer_ = std::make_unique<CORBA::Octet[]>(length_);
    into = longer_.get();
  }
  if (length_ != 0) std::memcpy(into, id.get_buffer(), length_);
}

PortableServer::ObjectId ObjectTable::Key::id() const {
  auto* bytes = const_cast<CORBA::Octet*>(longer_ ? longer_.get() : bytes_);
  return PortableServer::ObjectId(length_, length_, bytes, false);
}

PortableServer::POA_ptr ObjectTable::keptPoa(PortableServer::POA_ptr poa) {
  for (const PortableServer::POA_var& kept : poas_)
    if (kept.in() == poa) return poa;
  poas_.push_back(PortableServer::POA::_duplicate(poa));
  return poa;
}

ObjectTable::Added ObjectTable::add(PortableServer::POA_ptr poa, const PortableServer::ObjectId& id,
                                    Usage& usage) {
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
      usage.slot_ = entries_.size();
      entries_.push_back({keptPoa(poa), Key(id), &usage});
    }
  }
  if (firstRefusal) logFull();
  if (result == Added::yes) metrics::objectsLive.add();
  if (result == Added::yes) sweepIfDue();
  return result;
}

void ObjectTable::forget(Usage& usage) {
  std::lock_guard lock(mutex_);
  // A slot left behind by an entry that went (swept, closed or abandoned) names no entry
  // or another object's.
  if (usage.slot_ < entries_.size() && entries_[usage.slot_].usage == &usage)
    entries_[usage.slot_].usage = nullptr;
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
    // An entry whose servant went (with the ORB, or refused) has nothing to deactivate.
    auto kept = std::partition(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return e.usage && !e.usage->idleSince(idleSince);
    });
    std::move(kept, entries_.end(), std::back_inserter(expired));
    entries_.erase(kept, entries_.end());
    for (std::size_t i = 0; i < entries_.size(); ++i) entries_[i].usage->slot_ = i;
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
    if (!e.usage) continue;
    try {
      e.poa->deactivate_object(e.key.id());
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
