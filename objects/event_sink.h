// EventSink: subscribed to the provider's event connection point for one connection of
// the controller; hands each message to the client's ControllerEvents::onMessage. The
// call to the client carries a call timeout, and whatever it raises comes back to the
// provider as an HRESULT. A client that let a call time out is not called again for the
// rest of its connection, so a frozen client costs the provider one timeout, not one per
// message.
#pragma once

#include <KelProv.hh>
#include <kel/kel_provider.h>

#include <chrono>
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

// Told of every message a sink receives while it forwards, before the client is called,
// on the provider's thread: it must return quickly and call no client itself.
class MessageTap {
 public:
  virtual void tap(IKelMessage* message) = 0;

 protected:
  ~MessageTap() = default;
};

class EventSink final : public ComObject<IKelEvents, ISupportErrorInfo> {
 public:
  // Held across everything one event does with the ORB, releasing references included;
  // false once a stop closed the callbacks. Anything else that calls clients (the
  // monitor's deliveries) holds one too, so the stop waits for it.
  class CallbackPass {
   public:
    CallbackPass();
    ~CallbackPass();
    CallbackPass(const CallbackPass&) = delete;
    CallbackPass& operator=(const CallbackPass&) = delete;
    explicit operator bool() const { return entered_; }

   private:
    bool entered_ = false;
  };

  // The tap every sink tells of its messages (none: nullptr). Set for a run by the
  // publication; the tap must outlive the sinks' events, or be cleared first.
  static void setTap(std::shared_ptr<MessageTap> tap);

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
  // While set, events are answered at once with RPC_E_DISCONNECTED and the client is not
  // called: for the time the provider is told to disconnect, when it may first deliver
  // what it has queued for a client that may never answer.
  void silence(bool on);

  // The stop of a run: from here no sink hands out a message or calls a client (events
  // are answered at once with RPC_E_DISCONNECTED); then waits up to `bound` (zero: no
  // limit) for the events already being forwarded, so that none touches the ORB while it
  // is destroyed. False when some were still under way at the bound.
  static bool closeCallbacks(std::chrono::milliseconds bound);
  // A new run: sinks forward again.
  static void openCallbacks();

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
  // Hands the message out and calls the client with it.
  HRESULT forward(KelProv::ControllerEvents_ptr client, ComPtr<IKelMessage> message,
                  LONG option);

  const std::shared_ptr<ObjectTable> messages_;
  std::mutex mutex_;  // held only around the members below, never across a call out
  ComPtr<IKelController> provider_;
  DWORD cookie_ = 0;
  bool advised_ = false;  // advise was called: its events reach the tap
  bool unadvised_ = false;
  bool silenced_ = false;
  bool unreachable_ = false;  // a call to the client timed out
  KelProv::ControllerEvents_var client_;
};
