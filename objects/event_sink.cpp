#include "event_sink.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <new>
#include <string_view>

#include "message_servant.h"

namespace {
std::atomic<long> sinks{0};
constexpr DISPID dispidOnMessage = 1;
}  // namespace

EventSink::EventSink() { ++sinks; }
EventSink::~EventSink() { --sinks; }
long EventSink::liveSinks() { return sinks.load(); }

HRESULT EventSink::create(ComPtr<EventSink>& sink) {
  EventSink* made = new (std::nothrow) EventSink;  // holds its first reference
  if (!made) return E_OUTOFMEMORY;
  sink.reset(made);
  return S_OK;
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

HRESULT EventSink::advise(IKelController* source, KelProv::ControllerEvents_ptr events) {
  client = KelProv::ControllerEvents::_duplicate(events);
  ComPtr<IConnectionPoint> point;
  HRESULT hr = connectionPoint(source, point);
  if (SUCCEEDED(hr)) hr = point->Advise(static_cast<IKelEvents*>(this), &cookie);
  if (FAILED(hr)) {
    cookie = 0;
    return hr;
  }
  provider = ComPtr<IKelController>::duplicate(source);
  return S_OK;
}

HRESULT EventSink::unadvise() {
  if (cookie != 0 && provider) {
    ComPtr<IConnectionPoint> point;
    if (SUCCEEDED(connectionPoint(provider.get(), point))) point->Unadvise(cookie);
  }
  cookie = 0;
  return S_OK;
}

HRESULT EventSink::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}

HRESULT EventSink::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (info) *info = nullptr;
  return E_NOTIMPL;
}

HRESULT EventSink::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  if (!names || !ids || count == 0) return E_INVALIDARG;
  static constexpr char16_t onMessage[] = u"OnMessage";
  std::u16string_view first(names[0] ? names[0] : u"");
  bool known = first.size() == std::size(onMessage) - 1 &&
               std::equal(first.begin(), first.end(), onMessage, [](char16_t a, char16_t b) {
                 auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? c - 32 : c; };
                 return fold(a) == fold(b);
               });
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  if (!known) return DISP_E_UNKNOWNNAME;
  ids[0] = dispidOnMessage;
  return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
}

// OnMessage(pVal, [optional] lOption = 0), arguments in reverse order as dispatch passes
// them.
HRESULT EventSink::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT*,
                          EXCEPINFO*, UINT* argErr) {
  if (id != dispidOnMessage) return DISP_E_MEMBERNOTFOUND;
  if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
  if (!params || params->cArgs < 1 || params->cArgs > 2) return DISP_E_BADPARAMCOUNT;
  // A count without the table behind it is refused rather than read through.
  if (!params->rgvarg) return E_INVALIDARG;
  if (params->cNamedArgs != 0) return DISP_E_PARAMNOTFOUND;
  const VARIANT& message = params->rgvarg[params->cArgs - 1];
  if (message.vt != VT_UNKNOWN && message.vt != VT_DISPATCH) {
    if (argErr) *argErr = params->cArgs - 1;
    return DISP_E_TYPEMISMATCH;
  }
  LONG option = 0;
  if (params->cArgs == 2) {
    const VARIANT& arg = params->rgvarg[0];
    if (arg.vt == VT_I4) {
      option = arg.lVal;
    } else if (arg.vt == VT_I2) {
      option = arg.iVal;
    } else if (!(arg.vt == VT_ERROR && arg.scode == DISP_E_PARAMNOTFOUND)) {
      if (argErr) *argErr = 0;
      return DISP_E_TYPEMISMATCH;
    }
  }
  return OnMessage(message.punkVal, option);
}

HRESULT EventSink::OnMessage(IUnknown* message, LONG option) {
  if (CORBA::is_nil(client)) return E_ACCESSDENIED;
  if (!message) return E_POINTER;
  // The message object is asked for its own interface rather than taken on trust, so
  // an object of another kind is refused instead of being called through a wrong table.
  ComPtr<IKelMessage> provided;
  HRESULT hr = message->QueryInterface(IID_PPV_ARGS(provided.out()));
  if (FAILED(hr)) return hr;
  if (!provided) return E_NOINTERFACE;
  // Allocated before the try: a servant that cannot be made is E_OUTOFMEMORY, not a
  // client failure, and the message reference is handed over only to a servant.
  auto* servant = new (std::nothrow) MessageServant;
  if (!servant) return E_OUTOFMEMORY;
  try {
    KelProv::Message_var reference = MessageServant::activate(servant, provided.detach());
    client->onMessage(reference.in(), option);
    return S_OK;
  } catch (const CORBA::BAD_OPERATION& e) {
    return static_cast<HRESULT>(e.minor());
  } catch (...) {
    // A client that cannot be reached or fails otherwise must not throw into the
    // provider's event call.
    return E_FAIL;
  }
}
