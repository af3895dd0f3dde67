#include "events.h"

#include "object.h"
#include "script.h"

namespace sim {

EventPoint::~EventPoint() { advisedSinks -= static_cast<long>(sinks_.size()); }

HRESULT EventPoint::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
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
  if (FAILED(sink->QueryInterface(IID_PPV_ARGS(events.out())))) return CONNECT_E_CANNOTCONNECT;
  std::lock_guard lock(mutex_);
  *cookie = nextCookie_++;
  sinks_.emplace(*cookie, std::move(events));
  ++advisedSinks;
  return S_OK;
}

HRESULT EventPoint::Unadvise(DWORD cookie) {
  ComPtr<IKelEvents> released;  // let go after the lock: its Release may call back in
  std::lock_guard lock(mutex_);
  auto it = sinks_.find(cookie);
  if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
  released = std::move(it->second);
  sinks_.erase(it);
  --advisedSinks;
  return S_OK;
}

// Allowed for connection points: callers must cope without the list.
HRESULT EventPoint::EnumConnections(IEnumConnections** connections) {
  if (connections) *connections = nullptr;
  return E_NOTIMPL;
}

namespace {

class PointEnumerator final : public Object<IEnumConnectionPoints> {
 public:
  PointEnumerator(IConnectionPoint* point, ULONG position)
      : point_(ComPtr<IConnectionPoint>::duplicate(point)), position_(position) {}

  STDMETHOD(Next)(ULONG count, IConnectionPoint** items, ULONG* fetched) override {
    if (!items || (count != 1 && !fetched)) return E_POINTER;
    ULONG n = 0;
    std::lock_guard lock(mutex_);
    if (count > 0 && position_ == 0) {
      items[n++] = ComPtr<IConnectionPoint>(point_).detach();
      position_ = 1;
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  STDMETHOD(Skip)(ULONG count) override {
    std::lock_guard lock(mutex_);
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
  ComPtr<PointEnumerator> enumerator = make<PointEnumerator>(point, 0u);
  *out = enumerator.detach();
  return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace sim
