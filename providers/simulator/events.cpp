/*
 * Keeps the advised sinks by cookie and implements the connection point that adds and removes
 * them, with an enumerator over that single point. Code that sends messages gets sinks from
 * snapshot or all, which return counted copies, so it can call them without holding a list's lock.
 * Each list is in a process-wide registry for as long as it lives. Where both locks are needed,
 * the registry's is taken before the list's.
 */
#include "events.h"

#include <set>

#include "call.h"
#include "object.h"
#include "script.h"

namespace sim {
namespace {

// Every sink list in the process, for messages raised to all of them.
struct Registry {
  std::mutex mutex;
  // These pointers own nothing; a list enters in its constructor and leaves in its destructor.
  std::set<Sinks*> lists;
};
Registry& registry() {
  static auto* instance = new Registry;  // outlives lists released at exit
  return *instance;
}

}  // namespace

Sinks::Sinks() {
  std::lock_guard lock(registry().mutex);
  registry().lists.insert(this);
}

Sinks::~Sinks() {
  {
    // Leaving the registry comes first: once this lock is had, all is not using the list and can
    // no longer find it.
    std::lock_guard lock(registry().mutex);
    registry().lists.erase(this);
  }
  clear();
}

DWORD Sinks::add(ComPtr<IKelEvents> sink) {
  std::lock_guard lock(mutex_);
  // Cookies count up from 1 and are not reused before the counter wraps, so a stale cookie finds
  // nothing instead of a newer sink.
  DWORD cookie = nextCookie_++;
  sinks_.emplace(cookie, std::move(sink));
  ++advisedSinks;
  return cookie;
}

bool Sinks::remove(DWORD cookie) {
  ComPtr<IKelEvents> released;  // let go after the lock: its Release may call back in
  std::lock_guard lock(mutex_);
  auto it = sinks_.find(cookie);
  if (it == sinks_.end()) return false;
  released = std::move(it->second);
  sinks_.erase(it);
  --advisedSinks;
  return true;
}

void Sinks::clear() {
  // Declared before the lock, so it is destroyed after the unlock and the sinks' Release calls run
  // without mutex_ held.
  std::map<DWORD, ComPtr<IKelEvents>> released;
  std::lock_guard lock(mutex_);
  advisedSinks -= static_cast<long>(sinks_.size());
  released.swap(sinks_);
}

std::vector<ComPtr<IKelEvents>> Sinks::snapshot() {
  std::lock_guard lock(mutex_);
  std::vector<ComPtr<IKelEvents>> copy;
  // The copy follows cookie order, which is the order of advising until the counter wraps.
  for (const auto& [cookie, sink] : sinks_) copy.push_back(ComPtr<IKelEvents>::duplicate(sink.get()));
  return copy;
}

std::vector<ComPtr<IKelEvents>> Sinks::all() {
  std::vector<ComPtr<IKelEvents>> every;
  std::lock_guard lock(registry().mutex);
  for (Sinks* list : registry().lists)
    for (ComPtr<IKelEvents>& sink : list->snapshot()) every.push_back(std::move(sink));
  return every;
}

HRESULT EventPoint::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // IUnknown gives the point itself, not the controller, although both share one reference count.
  // The controller is reached through GetConnectionPointContainer.
  if (iid != IID_IUnknown && iid != IID_IConnectionPoint) return E_NOINTERFACE;
  *object = static_cast<IConnectionPoint*>(this);
  AddRef();
  return S_OK;
}

HRESULT EventPoint::GetConnectionInterface(IID* iid) {
  if (!iid) return E_POINTER;
  *iid = IID_IKelEvents;
  return S_OK;
}

HRESULT EventPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
  if (!container) return E_POINTER;
  owner_.AddRef();
  *container = &owner_;
  return S_OK;
}

HRESULT EventPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (!cookie) return E_POINTER;
  *cookie = 0;
  if (!sink) return E_POINTER;
  ComPtr<IKelEvents> events;
  // Any failure to get the interface is reported as CONNECT_E_CANNOTCONNECT, with the cookie left
  // at 0.
  if (FAILED(sink->QueryInterface(IID_PPV_ARGS(events.out())))) return CONNECT_E_CANNOTCONNECT;
  *cookie = sinks_->add(std::move(events));
  // A test may ask for a message inside Advise, once the new sink is in.
  if (std::optional<RaiseFrom> from = script().takeRaise(u"Advise")) raiseInCall(u"Advise", *from);
  return S_OK;
}

HRESULT EventPoint::Unadvise(DWORD cookie) {
  // A second Unadvise with the same cookie finds nothing and gives CONNECT_E_NOCONNECTION.
  return sinks_->remove(cookie) ? S_OK : CONNECT_E_NOCONNECTION;
}

// Allowed for connection points: callers must cope without the list.
HRESULT EventPoint::EnumConnections(IEnumConnections** connections) {
  if (connections) *connections = nullptr;
  return E_NOTIMPL;
}

namespace {

// The position is 0 before the single point and 1 after it; Skip's subtraction relies on it
// staying in that range.
class PointEnumerator final : public Object<IEnumConnectionPoints> {
 public:
  PointEnumerator(IConnectionPoint* point, ULONG position)
      : point_(ComPtr<IConnectionPoint>::duplicate(point)), position_(position) {}

  STDMETHOD(Next)(ULONG count, IConnectionPoint** items, ULONG* fetched) override {
    // Without fetched the caller could not learn how many items it got, so null is accepted only
    // for a count of 1.
    if (!items || (count != 1 && !fetched)) return E_POINTER;
    ULONG n = 0;
    std::lock_guard lock(mutex_);
    if (count > 0 && position_ == 0) {
      // The temporary copy gives the caller its own reference, while point_ keeps the
      // enumerator's.
      items[n++] = ComPtr<IConnectionPoint>(point_).detach();
      position_ = 1;
    }
    if (fetched) *fetched = n;
    // From the start, Next(3) gives one item and S_FALSE; Next(0) gives none and S_OK.
    return n == count ? S_OK : S_FALSE;
  }
  STDMETHOD(Skip)(ULONG count) override {
    std::lock_guard lock(mutex_);
    // From 0, Skip(1) succeeds and Skip(2) gives S_FALSE, both ending at 1. Comparing with what
    // remains avoids the overflow that adding a huge count could cause.
    bool enough = count <= 1 - position_;
    position_ = enough ? position_ + count : 1;
    return enough ? S_OK : S_FALSE;
  }
  STDMETHOD(Reset)() override {
    std::lock_guard lock(mutex_);
    position_ = 0;
    return S_OK;
  }
  STDMETHOD(Clone)(IEnumConnectionPoints** copy) override {
    if (!copy) return E_POINTER;
    std::lock_guard lock(mutex_);
    // The clone starts at the current position and then moves independently.
    ComPtr<PointEnumerator> clone = make<PointEnumerator>(point_.get(), position_);
    *copy = clone.detach();
    return *copy ? S_OK : E_OUTOFMEMORY;
  }

 private:
  ComPtr<IConnectionPoint> point_;
  std::mutex mutex_;
  ULONG position_;
};

}  // namespace

HRESULT enumeratePoints(IConnectionPoint* point, IEnumConnectionPoints** out) {
  if (!out) return E_POINTER;
  // The enumerator's reference to the point also keeps the controller alive.
  ComPtr<PointEnumerator> enumerator = make<PointEnumerator>(point, 0u);
  *out = enumerator.detach();
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace sim
