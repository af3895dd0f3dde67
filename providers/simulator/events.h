// The controller's connection point for IKelEvents, and the sinks advised on it. The
// point is part of its controller and shares its reference count, so the container
// outlives every reference to the point; the sink list is shared with the controller's
// simulated state, whose event thread delivers to it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <kel/kel_provider.h>
#include <win/com_ptr.h>

namespace sim {

// The sinks of one connection point. Every list in the process is also reachable
// together, for messages a test raises.
class Sinks {
 public:
  Sinks();
  ~Sinks();
  Sinks(const Sinks&) = delete;
  Sinks& operator=(const Sinks&) = delete;

  DWORD add(ComPtr<IKelEvents> sink);
  bool remove(DWORD cookie);
  void clear();
  std::vector<ComPtr<IKelEvents>> snapshot();
  // Every sink advised on any simulator connection point.
  static std::vector<ComPtr<IKelEvents>> all();

 private:
  std::mutex mutex_;
  std::map<DWORD, ComPtr<IKelEvents>> sinks_;
  DWORD nextCookie_ = 1;
};

class EventPoint final : public IConnectionPoint {
 public:
  explicit EventPoint(IConnectionPointContainer& owner)
      : owner_(owner), sinks_(std::make_shared<Sinks>()) {}
  ~EventPoint() { sinks_->clear(); }
  EventPoint(const EventPoint&) = delete;
  EventPoint& operator=(const EventPoint&) = delete;

  const std::shared_ptr<Sinks>& sinks() const { return sinks_; }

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
  std::shared_ptr<Sinks> sinks_;
};

// An enumerator over the one connection point.
HRESULT enumeratePoints(IConnectionPoint* point, IEnumConnectionPoints** out);

}  // namespace sim
