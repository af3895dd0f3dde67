#include "event_sink.h"

#include <omniORB4/minorCode.h>

#include <atomic>
#include <condition_variable>
#include <new>
#include <utility>

#include <win/type_info_holder.h>

#include "bridge/exception_text.h"
#include "event_sink_ids.h"
#include "metrics/gateway.h"
#include "message_servant.h"
#include "module_lock.h"

namespace {
std::atomic<long> sinks{0};

// What a failed call to the client tells the provider: the client's own status when it
// raised BAD_OPERATION, a timeout or a lost client as the COM codes for them, anything
// else as E_FAIL. Nothing is thrown into the provider's event call.
bool timedOut(const CORBA::SystemException& e) {
  return CORBA::TIMEOUT::_downcast(&e) ||
         (CORBA::TRANSIENT::_downcast(&e) && e.minor() == omni::TRANSIENT_CallTimedout);
}
HRESULT clientFailure(const CORBA::SystemException& e) {
  if (auto* refusal = CORBA::BAD_OPERATION::_downcast(&e))
    return static_cast<HRESULT>(refusal->minor());
  if (timedOut(e)) return RPC_E_TIMEOUT;
  if (CORBA::TRANSIENT::_downcast(&e) || CORBA::COMM_FAILURE::_downcast(&e) ||
      CORBA::OBJECT_NOT_EXIST::_downcast(&e))
    return RPC_E_DISCONNECTED;
  return E_FAIL;
}

// Whether sinks may call clients, and how many events are being forwarded: a stop closes
// it and waits for those under way before the ORB goes. An event counts itself in before
// it looks whether the gate is closed, and the stop closes it before it looks at the
// count (both sequentially consistent), so either the event sees the gate closed or the
// stop sees the event; the mutex is taken only to wake a stop that waits.
struct CallbackGate {
  std::atomic<bool> closed{false};
  std::atomic<long> inFlight{0};
  std::mutex mutex;
  std::condition_variable idle;
  void leave() {
    if (inFlight.fetch_sub(1) == 1 && closed.load()) {
      std::lock_guard lock(mutex);
      idle.notify_all();
    }
  }
};
CallbackGate& gate() {
  static auto* instance = new CallbackGate;  // outlives event threads still running at exit
  return *instance;
}

// The tap of the run; read once per message.
std::mutex tapMutex;
std::shared_ptr<MessageTap>& currentTap() {
  static auto* instance = new std::shared_ptr<MessageTap>;  // as the gate: outlives exit
  return *instance;
}
std::shared_ptr<MessageTap> tapOfRun() {
  std::lock_guard lock(tapMutex);
  return currentTap();
}
}  // namespace

EventSink::CallbackPass::CallbackPass() {
  gate().inFlight.fetch_add(1);
  entered_ = !gate().closed.load();
  if (!entered_) gate().leave();
}
EventSink::CallbackPass::~CallbackPass() {
  if (entered_) gate().leave();
}

void EventSink::setTap(std::shared_ptr<MessageTap> tap) {
  std::lock_guard lock(tapMutex);
  currentTap() = std::move(tap);
}

bool EventSink::closeCallbacks(std::chrono::milliseconds bound) {
  std::unique_lock lock(gate().mutex);
  gate().closed.store(true);
  auto idle = [] { return gate().inFlight.load() == 0; };
  if (bound.count() <= 0) {
    gate().idle.wait(lock, idle);
    return true;
  }
  return gate().idle.wait_for(lock, bound, idle);
}

void EventSink::openCallbacks() {
  std::lock_guard lock(gate().mutex);
  gate().closed.store(false);
}

EventSink::EventSink(std::shared_ptr<ObjectTable> messages) : messages_(std::move(messages)) {
  ++sinks;
  lockModule();
}
EventSink::~EventSink() {
  unlockModule();
  --sinks;
}
long EventSink::liveSinks() { return sinks.load(); }

HRESULT EventSink::create(ComPtr<EventSink>& sink, std::shared_ptr<ObjectTable> messages) {
  EventSink* made = new (std::nothrow) EventSink(std::move(messages));  // holds its first reference
  if (!made) return E_OUTOFMEMORY;
  sink.reset(made);
  return S_OK;
}

HRESULT EventSink::QueryInterface(REFIID iid, void** object) {
  if (object && iid == IID_IEventSink) {
    *object = static_cast<IKelEvents*>(this);
    AddRef();
    return S_OK;
  }
  return ComObject::QueryInterface(iid, object);
}

HRESULT EventSink::InterfaceSupportsErrorInfo(REFIID iid) {
  return iid == IID_IEventSink ? S_OK : S_FALSE;
}

HRESULT EventSink::connectionPoint(IKelController* source, ComPtr<IConnectionPoint>& point) {
  ComPtr<IConnectionPointContainer> container;
  HRESULT hr = source->QueryInterface(IID_PPV_ARGS(container.out()));
  if (FAILED(hr)) return hr;
  if (!container) return E_POINTER;
  hr = container->FindConnectionPoint(uuidof<IKelEvents>(), point.out());
  if (SUCCEEDED(hr) && !point) hr = E_POINTER;
  return hr;
}

HRESULT EventSink::advise(IKelController* source, KelProv::ControllerEvents_ptr events,
                          CallbackTimeouts timeouts) {
  KelProv::ControllerEvents_var client = KelProv::ControllerEvents::_duplicate(events);
  if (!CORBA::is_nil(client) && timeouts.callMs)
    omniORB::setClientCallTimeout(client, timeouts.callMs);
  if (timeouts.connectMs) omniORB::setClientConnectTimeout(timeouts.connectMs);
  {
    std::lock_guard lock(mutex_);
    client_ = client._retn();
    advised_ = true;
  }
  // The provider may raise events inside Advise: they are forwarded already.
  ComPtr<IConnectionPoint> point;
  DWORD cookie = 0;
  HRESULT hr = connectionPoint(source, point);
  if (SUCCEEDED(hr)) hr = point->Advise(static_cast<IKelEvents*>(this), &cookie);
  if (FAILED(hr)) return hr;
  bool leave = false;
  {
    std::lock_guard lock(mutex_);
    provider_ = ComPtr<IKelController>::duplicate(source);
    leave = unadvised_;  // unadvised while Advise ran (a handler disconnected)
    if (!leave) cookie_ = cookie;
  }
  if (leave) point->Unadvise(cookie);
  return S_OK;
}

void EventSink::silence(bool on) {
  std::lock_guard lock(mutex_);
  silenced_ = on;
}

HRESULT EventSink::unadvise() {
  DWORD cookie = 0;
  ComPtr<IKelController> provider;
  KelProv::ControllerEvents_var client;  // released after the lock
  {
    std::lock_guard lock(mutex_);
    unadvised_ = true;
    cookie = std::exchange(cookie_, 0);
    provider = provider_;  // the sink keeps its own until it goes
    client = client_._retn();
  }
  ComPtr<IConnectionPoint> point;
  if (cookie != 0 && provider && SUCCEEDED(connectionPoint(provider.get(), point)))
    point->Unadvise(cookie);
  return S_OK;
}

namespace {
platform::TypeInfoHolder sinkTypeInfo{LIBID_PELORUSLib, 1, 0, 0x409, IID_IEventSink};
}

HRESULT EventSink::GetTypeInfoCount(UINT* count) { return sinkTypeInfo.typeInfoCount(count); }

HRESULT EventSink::GetTypeInfo(UINT index, LCID, ITypeInfo** info) {
  return sinkTypeInfo.typeInfo(index, info);
}

HRESULT EventSink::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  return sinkTypeInfo.idsOfNames(riid, names, count, ids);
}

HRESULT EventSink::Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                          EXCEPINFO* excep, UINT* argErr) {
  return sinkTypeInfo.invoke(static_cast<IKelEvents*>(this), id, riid, flags, params, result, excep, argErr);
}

// The monitor hears every message of an advised sink, also while its client is nil or
// has stopped answering; a silenced sink's and a stop's messages go nowhere.
HRESULT EventSink::OnMessage(IUnknown* message, LONG option) {
  CallbackPass pass;  // first in, last out: outlives every reference below
  metrics::MessageOutcome outcome;
  KelProv::ControllerEvents_var client;
  HRESULT refusal = S_OK;
  bool heard = false;
  {
    std::lock_guard lock(mutex_);
    heard = pass && advised_ && !unadvised_ && !silenced_;
    if (CORBA::is_nil(client_))
      refusal = E_ACCESSDENIED;
    else if (!pass || silenced_ || unreachable_)  // no duplicate when the ORB may be going
      refusal = RPC_E_DISCONNECTED;
    else
      client = KelProv::ControllerEvents::_duplicate(client_);
  }
  if (refusal != S_OK && !heard) return refusal;
  if (!message) return refusal != S_OK ? refusal : E_POINTER;
  // The message object is asked for its own interface rather than taken on trust, so
  // an object of another kind is refused instead of being called through a wrong table.
  ComPtr<IKelMessage> provided;
  HRESULT hr = message->QueryInterface(IID_PPV_ARGS(provided.out()));
  if (FAILED(hr)) return refusal != S_OK ? refusal : hr;
  if (!provided) return refusal != S_OK ? refusal : E_NOINTERFACE;
  if (heard)
    if (auto tap = tapOfRun()) tap->tap(provided.get());
  if (refusal != S_OK) return refusal;
  return outcome.delivered(forward(client, std::move(provided), option));
}

HRESULT EventSink::forward(KelProv::ControllerEvents_ptr client, ComPtr<IKelMessage> provided,
                           LONG option) {
  KelProv::Message_var reference;
  try {
    reference = MessageServant::handOut(std::move(provided), messages_,
                                        {messages_ ? messages_->owner() : nullptr, "message"});
  } catch (const std::bad_alloc&) {
    TRACE_ERROR("no memory to hand out a message");
    return E_OUTOFMEMORY;
  } catch (const CORBA::BAD_OPERATION& e) {
    TRACE_WARNING("a message could not be handed out: %s", exceptionText(e).c_str());
    return static_cast<HRESULT>(e.minor());
  } catch (const CORBA::Exception& e) {
    TRACE_WARNING("a message could not be handed out: %s", exceptionText(e).c_str());
    return E_FAIL;
  }

  try {
    client->onMessage(reference.in(), option);
    return S_OK;
  } catch (const CORBA::SystemException& e) {
    TRACE_WARNING("the client's onMessage failed: %s", exceptionText(e).c_str());
    if (timedOut(e)) {
      metrics::callbackTimeouts.add();
      std::lock_guard lock(mutex_);
      if (!std::exchange(unreachable_, true))
        TRACE_WARNING("the client did not answer in time: it gets no more messages");
    }
    return clientFailure(e);
  } catch (...) {
    TRACE_WARNING("the client's onMessage failed: %s", currentExceptionText().c_str());
    return E_FAIL;
  }
}
