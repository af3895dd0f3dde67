// The delivery thread of one observer: sends what the ring holds for it, in order and in
// batches; says out loud what it cannot send; drops an observer that stays unreachable.
#include "link.h"
#include "monitor.h"

#include <omniORB4/minorCode.h>

#include <algorithm>
#include <optional>

#include "bridge/exception_text.h"

namespace {

using Clock = std::chrono::steady_clock;

PelorusMonitor::Record record(PelorusMonitor::RecordKind kind, std::uint64_t first,
                              std::uint64_t last, const char* reason) {
  PelorusMonitor::Record r;
  r.kind = kind;
  r.epoch = Monitor::epoch();
  r.first = first;
  r.last = last;
  r.lost = kind == PelorusMonitor::gapRecord ? last - first + 1 : 0;
  r.time = wallMs();
  r.reason = reason;
  r.content.number = 0;
  r.content.dateTime.vt = r.content.value.vt = 0;
  r.content.source = r.content.destination = r.content.description = L"";
  return r;
}

void append(PelorusMonitor::RecordList& batch, PelorusMonitor::Record r) {
  CORBA::ULong n = batch.length();
  batch.length(n + 1);
  batch[n] = std::move(r);
}

}  // namespace

bool Monitor::collect(Link& link, PelorusMonitor::RecordList& batch) {
  std::vector<HeldPtr> messages;
  {
    std::unique_lock lock(mutex_);
    link.waiting = true;
    link.wake.wait(lock, [&] { return link.closing || ring_.last() >= link.cursor; });
    link.waiting = false;
    // Not woken for each message meanwhile: the provider's thread only appends.
    link.wake.wait_for(lock, settings_.linger, [&] {
      return link.closing || ring_.last() + 1 - link.cursor >= settings_.batch;
    });
    if (link.closing) return false;
    const std::uint64_t first = ring_.first(), last = ring_.last();
    if (link.cursor < first) {
      append(batch, record(PelorusMonitor::gapRecord, link.cursor, first - 1, "no longer held"));
      link.cursor = first;
    }
    if (last - link.cursor + 1 > settings_.queueMessages) {
      const std::uint64_t resume = last - settings_.queueMessages + 1;
      append(batch, record(PelorusMonitor::gapRecord, link.cursor, resume - 1, "queue full"));
      link.cursor = resume;
    }
    std::size_t bytes = 0;
    for (; link.cursor <= last && messages.size() < settings_.batch &&
           (messages.empty() || bytes < settings_.batchBytes);
         ++link.cursor) {
      messages.push_back(ring_.at(link.cursor));
      bytes += messages.back()->bytes;
    }
  }
  // The fields are copied without the monitor's lock: the provider's thread never waits
  // for an observer's copy.
  for (const HeldPtr& m : messages) {
    PelorusMonitor::Record r = record(PelorusMonitor::messageRecord, m->sequence, m->sequence, "");
    r.time = m->time;
    m->copyTo(r.content);
    append(batch, std::move(r));
  }
  return true;
}

Monitor::Sent Monitor::send(Link& link, const PelorusMonitor::RecordList& batch) {
  EventSink::CallbackPass pass;  // the stop waits for this call, and none starts after it
  if (!pass) return Sent::gone;
  try {
    link.observer->deliver(batch);
    return Sent::ok;
  } catch (const CORBA::OBJECT_NOT_EXIST& e) {
    TRACE_INFO("observer %llu is gone: %s", static_cast<unsigned long long>(link.id),
               exceptionText(e).c_str());
    return Sent::gone;
  } catch (const CORBA::MARSHAL& e) {
    const bool tooLarge = e.minor() == omni::MARSHAL_MessageSizeExceedLimit;
    TRACE_WARNING("observer %llu did not take %u records: %s",
                  static_cast<unsigned long long>(link.id), batch.length(),
                  exceptionText(e).c_str());
    return tooLarge ? Sent::tooLarge : Sent::failed;
  } catch (const CORBA::Exception& e) {
    TRACE_DETAIL("observer %llu did not take %u records: %s",
                 static_cast<unsigned long long>(link.id), batch.length(),
                 exceptionText(e).c_str());
    return Sent::failed;
  }
}

bool Monitor::closesWithin(Link& link, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  return link.wake.wait_for(lock, wait, [&] { return link.closing; });
}

void Monitor::run(const std::shared_ptr<Link>& link) {
  PelorusMonitor::RecordList batch;  // kept until it is taken: a retry sends it again
  std::optional<Clock::time_point> failingSince;
  std::chrono::milliseconds backoff(50);
  while (batch.length() || collect(*link, batch)) {
    Sent sent = send(*link, batch);
    if (sent == Sent::ok) {
      batch.length(0);
      failingSince.reset();
      backoff = std::chrono::milliseconds(50);
      continue;
    }
    if (sent == Sent::gone) break;
    if (sent == Sent::tooLarge) {
      // What no call can carry is said as a gap, so the observer goes on with the rest.
      PelorusMonitor::RecordList gap;
      append(gap, record(PelorusMonitor::gapRecord, batch[0].first,
                         batch[batch.length() - 1].last, "too large to send"));
      batch = gap;
      continue;
    }
    if (!failingSince) failingSince = Clock::now();
    if (Clock::now() - *failingSince >= settings_.dropAfter) {
      TRACE_WARNING("observer %llu has not answered for %lld ms: dropped",
                    static_cast<unsigned long long>(link->id),
                    static_cast<long long>(settings_.dropAfter.count()));
      tellDropped(*link, batch[0].first - 1);
      break;
    }
    if (closesWithin(*link, backoff)) break;
    backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
  }
  std::lock_guard lock(mutex_);
  link->done = true;
}

// A dropped observer may come back (a frozen process that resumes): it is told once, if
// it answers within the time given, that it must subscribe again.
void Monitor::tellDropped(Link& link, std::uint64_t lastSent) {
  {
    std::lock_guard lock(mutex_);
    link.dropped = true;
  }
  PelorusMonitor::RecordList notice;
  append(notice, record(PelorusMonitor::droppedRecord, lastSent, lastSent,
                        "did not answer in time"));
  const auto until = Clock::now() + settings_.tellDropped;
  while (Clock::now() < until) {
    Sent sent = send(link, notice);
    if (sent != Sent::failed || closesWithin(link, std::chrono::milliseconds(1000))) return;
  }
}
