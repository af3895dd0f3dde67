// EventSink: subscribed to the provider's event connection point for one connection of
// the controller; hands each message to the client's ControllerEvents::onMessage. The
// call to the client carries a call timeout, and whatever it raises comes back to the
// provider as an HRESULT.
#pragma once

#include <KelProv.hh>
#include <kel/kel_provider.h>

#include <memory>
#include <mutex>

#include <win/com_object.h>

#include "object_table.h"

// How long a call to the client may take, and opening a connection to it (0: no limit).
// omniORB keeps the connect timeout for the process, not per reference.
struct CallbackTimeouts {
  CORBA::ULong callMs = 0;
  CORBA::ULong connectMs = 0;
};

class EventSink final : public ComObject<IKelEvents, ISupportErrorInfo> {
 public:
  // A new sink holding one reference for the caller; the message objects of its events
  // join `messages` (none: they are kept until the ORB goes).
  static HRESULT create(ComPtr<EventSink>& sink,
                        std::shared_ptr<ObjectTable> messages = nullptr);

  // Subscribes to the provider's connection point; keeps the client reference whatever
  // the outcome, the provider only on success.
  HRESULT advise(IKelController* provider, KelProv::ControllerEvents_ptr client,
                 CallbackTimeouts timeouts = {});
  // Stops forwarding and leaves the connection point; also when it comes while advise
  // is still inside the provider, which then leaves the point itself.
  HRESULT unadvise();

  // The provider's event interface and the program's own IEventSink share one table.
  STDMETHOD(QueryInterface)(REFIID iid, void** object) override;
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID iid) override;

  // IDispatch, served from the program's type library.
  STDMETHOD(GetTypeInfoCount)(UINT* count) override;
  STDMETHOD(GetTypeInfo)(UINT index, LCID lcid, ITypeInfo** info) override;
  STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                           DISPID* ids) override;
  STDMETHOD(Invoke)(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                    VARIANT* result, EXCEPINFO* excep, UINT* argErr) override;
  STDMETHOD(OnMessage)(IUnknown* message, LONG option) override;

  static long liveSinks();  // for tests: sinks not yet destroyed

 private:
  explicit EventSink(std::shared_ptr<ObjectTable> messages);
  ~EventSink() override;
  static HRESULT connectionPoint(IKelController* provider, ComPtr<IConnectionPoint>& point);

  const std::shared_ptr<ObjectTable> messages_;
  std::mutex mutex_;  // held only around the members below, never across a call out
  ComPtr<IKelController> provider_;
  DWORD cookie_ = 0;
  bool unadvised_ = false;
  KelProv::ControllerEvents_var client_;
};
