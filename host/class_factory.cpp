/*
 * Creates event sinks, either plain or as part of a caller's outer object. A plain sink answers
 * the caller's interface request itself. For aggregation the sink is wrapped in an inner object
 * with two tear-offs, which pass IUnknown calls to the outer object and the remaining calls to the
 * sink. Two counts are therefore at work: the inner object's own, which decides when it and its
 * sink go, and the outer object's, which counts interfaces handed to clients.
 */
#include "host/class_factory.h"

#include <new>

#include "objects/event_sink.h"
#include "objects/event_sink_ids.h"
#include "objects/module_lock.h"

namespace {

// An EventSink inside an outer object. This object is the inner, non-delegating
// IUnknown that the outer holds; the sink's interfaces are handed out as tear-offs whose
// IUnknown methods go to the outer object, so the aggregate has one identity.
class AggregatedEventSink final : public IUnknown {
 public:
  // The tear-offs keep only a reference to this object, so they can be built from it here; they
  // live inside it and are never freed on their own.
  AggregatedEventSink(IUnknown* outer, ComPtr<EventSink> sink)
      : outer_(outer), sink_(std::move(sink)), events_(*this), errorInfo_(*this) {}

  STDMETHOD(QueryInterface)(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown) {
      *object = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    if (iid == IID_IEventSink || iid == uuidof<IKelEvents>() || iid == IID_IDispatch) {
      *object = static_cast<IKelEvents*>(&events_);
      // Counted through the tear-off, so on the outer object, because the client's Release will
      // arrive there too. A query for IID_IDispatch leaves refs_ at 1; raising refs_ instead would
      // leave the two counts unbalanced.
      events_.AddRef();
      return S_OK;
    }
    if (iid == IID_ISupportErrorInfo) {
      *object = static_cast<ISupportErrorInfo*>(&errorInfo_);
      errorInfo_.AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  // A tear-off of the aggregate: its IUnknown is the outer object's, the rest the sink's.
  template <class Interface>
  struct TearOff : Interface {
    explicit TearOff(AggregatedEventSink& owner) : owner(owner) {}
    STDMETHOD(QueryInterface)(REFIID iid, void** object) override {
      // The outer object decides which interfaces exist, so a client holding a tear-off gets the
      // same IUnknown as from any other interface of the aggregate.
      return owner.outer_->QueryInterface(iid, object);
    }
    STDMETHOD_(ULONG, AddRef)() override { return owner.outer_->AddRef(); }
    STDMETHOD_(ULONG, Release)() override { return owner.outer_->Release(); }
    EventSink& sink() { return *owner.sink_.get(); }
    AggregatedEventSink& owner;
  };

  struct Delegating final : TearOff<IKelEvents> {
    using TearOff::TearOff;
    STDMETHOD(GetTypeInfoCount)(UINT* count) override { return sink().GetTypeInfoCount(count); }
    STDMETHOD(GetTypeInfo)(UINT index, LCID lcid, ITypeInfo** info) override {
      return sink().GetTypeInfo(index, lcid, info);
    }
    STDMETHOD(GetIDsOfNames)(REFIID iid, LPOLESTR* names, UINT count, LCID lcid,
                             DISPID* ids) override {
      return sink().GetIDsOfNames(iid, names, count, lcid, ids);
    }
    STDMETHOD(Invoke)(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params,
                      VARIANT* result, EXCEPINFO* excep, UINT* argErr) override {
      return sink().Invoke(id, iid, lcid, flags, params, result, excep, argErr);
    }
    STDMETHOD(OnMessage)(IUnknown* message, LONG option) override {
      return sink().OnMessage(message, option);
    }
  };
  struct ErrorInfo final : TearOff<ISupportErrorInfo> {
    using TearOff::TearOff;
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID iid) override {
      return sink().InterfaceSupportsErrorInfo(iid);
    }
  };

  // Private, so the object can only be made with new and ended by its own Release.
  ~AggregatedEventSink() = default;

  IUnknown* outer_;  // not counted: the outer object holds us
  ComPtr<EventSink> sink_;
  Delegating events_;
  ErrorInfo errorInfo_;
  std::atomic<ULONG> refs_{1};
};

}  // namespace

HRESULT EventSinkFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // Only the inner IUnknown may go to the outer object: any other interface would delegate its
  // counting and leave the outer without a handle to free the inner object.
  if (outer && iid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  ComPtr<EventSink> sink;
  if (HRESULT hr = EventSink::create(sink); FAILED(hr)) return hr;
  if (!outer) return sink->QueryInterface(iid, object);  // the sink goes if that fails
  auto* inner = new (std::nothrow) AggregatedEventSink(outer, std::move(sink));
  // When the allocation fails the constructor never runs, so the local pointer still owns the sink
  // and releases it on return.
  if (!inner) return E_OUTOFMEMORY;
  *object = static_cast<IUnknown*>(inner);  // holds its first reference for the outer
  return S_OK;
}

HRESULT EventSinkFactory::LockServer(BOOL lock) {
  if (lock)
    lockModule();
  else
    unlockModule();
  return S_OK;
}

HRESULT EventSinkFactory::make(ComPtr<IUnknown>& factory) {
  ComPtr<EventSinkFactory> made = makeComObject<EventSinkFactory>();
  if (!made) return E_OUTOFMEMORY;
  // The reference made with the factory passes to the caller's pointer, with no extra count.
  factory.reset(static_cast<IClassFactory*>(made.detach()));
  return S_OK;
}
