// EventSink: subscribed to the provider's event connection point between connect and
// disconnect; hands each message to the client's ControllerEvents::onMessage.
#pragma once

#include <KelProv.hh>
#include <kel/kel_provider.h>

#include <win/com_object.h>

class EventSink final : public ComObject<IKelEvents> {
 public:
  // A new sink holding one reference for the caller.
  static HRESULT create(ComPtr<EventSink>& sink);

  // Subscribes to the provider's connection point; keeps the client reference whatever
  // the outcome, the provider only on success.
  HRESULT advise(IKelController* provider, KelProv::ControllerEvents_ptr client);
  HRESULT unadvise();

  STDMETHOD(GetTypeInfoCount)(UINT* count) override;
  STDMETHOD(GetTypeInfo)(UINT index, LCID lcid, ITypeInfo** info) override;
  STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                           DISPID* ids) override;
  STDMETHOD(Invoke)(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                    VARIANT* result, EXCEPINFO* excep, UINT* argErr) override;
  STDMETHOD(OnMessage)(IUnknown* message, LONG option) override;

  static long liveSinks();  // for tests: sinks not yet destroyed

 private:
  EventSink();
  ~EventSink() override;
  HRESULT connectionPoint(IKelController* provider, ComPtr<IConnectionPoint>& point);

  ComPtr<IKelController> provider;
  DWORD cookie = 0;
  KelProv::ControllerEvents_var client;
};
