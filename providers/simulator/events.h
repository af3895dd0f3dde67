// The controller's connection point for IKelEvents. It is part of its controller and
// shares its reference count, so the container outlives every reference to the point.
#pragma once

#include <map>
#include <mutex>

#include <kel/kel_provider.h>
#include <win/com_ptr.h>

namespace sim {

class EventPoint final : public IConnectionPoint {
 public:
  explicit EventPoint(IConnectionPointContainer& owner) : owner_(owner) {}
  ~EventPoint();
  EventPoint(const EventPoint&) = delete;
  EventPoint& operator=(const EventPoint&) = delete;

  STDMETHOD(QueryInterface)(REFIID iid, void** object) override;
  STDMETHOD_(ULONG, AddRef)() override { return owner_.AddRef(); }
  STDMETHOD_(ULONG, Release)() override { return owner_.Release(); }

  STDMETHOD(GetConnectionInterface)(IID* iid) override;
  STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer** container) override;
  STDMETHOD(Advise)(IUnknown* sink, DWORD* cookie) override;
  STDMETHOD(Unadvise)(DWORD cookie) override;
  STDMETHOD(EnumConnections)(IEnumConnections** connections) override;

 private:
  IConnectionPointContainer& owner_;
  std::mutex mutex_;
  std::map<DWORD, ComPtr<IKelEvents>> sinks_;
  DWORD nextCookie_ = 1;
};

// An enumerator over the one connection point.
HRESULT enumeratePoints(IConnectionPoint* point, IEnumConnectionPoints** out);

}  // namespace sim
