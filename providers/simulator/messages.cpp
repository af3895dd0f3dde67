/*
 * Builds numbered message objects and hands them to event sinks, on the calling thread or on
 * others. Both raising functions go through deliver, which makes one Message for all the sinks it
 * is given and records each result with the script. A message can be used by several threads at
 * once: its mutex guards the description and the value, which Clear and Reply change, while the
 * other fields stay as constructed and are read without it.
 */
#include "messages.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include "call.h"
#include "events.h"
#include "script.h"

namespace sim {
namespace {

// Atomic because raiseFromThreads makes messages on several threads at once. It is raised before
// use, so the first message gets number 1.
std::atomic<LONG> lastNumber{0};

constexpr DISPID kOnMessage = 1;

HRESULT invokeWithoutOption(IKelEvents* sink, IKelMessage* message) {
  VARIANT argument;
  VariantInit(&argument);
  argument.vt = VT_UNKNOWN;
  argument.punkVal = message;  // borrowed: never cleared here
  DISPPARAMS params{&argument, nullptr, 1, 0};
  return sink->Invoke(kOnMessage, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                      nullptr, nullptr, nullptr);
}

}  // namespace

Message::Message(MessageContent content)
    : number_(++lastNumber), stamp_(now()), content_(std::move(content)) {}

HRESULT Message::get_DateTime(VARIANT* out) {
  return Call(u"Message.get_DateTime").variant(out, [&](VARIANT* v) {
    v->vt = VT_DATE;
    v->date = stamp_.date;
    return S_OK;
  });
}

HRESULT Message::get_Description(BSTR* out) {
  return Call(u"Message.get_Description").bstrWith(out, [&](BSTR* o) {
    std::lock_guard lock(mutex_);
    return makeBstr(content_.description, o);
  });
}

HRESULT Message::get_Destination(BSTR* out) {
  return Call(u"Message.get_Destination").bstr(out, content_.destination);
}

HRESULT Message::get_Number(LONG* out) { return Call(u"Message.get_Number").number(out, number_); }

HRESULT Message::get_Source(BSTR* out) {
  return Call(u"Message.get_Source").bstrWith(out, [&](BSTR* o) {
    // With no source, S_OK is returned and o is not written, which keeps "no source" apart from an
    // empty one.
    return content_.source ? makeBstr(*content_.source, o) : S_OK;
  });
}

HRESULT Message::get_Value(VARIANT* out) {
  return Call(u"Message.get_Value").variant(out, [&](VARIANT* v) {
    std::lock_guard lock(mutex_);
    return VariantCopy(v, content_.value.get());
  });
}

HRESULT Message::Clear() {
  return Call(u"Message.Clear").none([&] {
    // Declared before the lock and so destroyed after it is released. Dropping the value may
    // release a client's object, whose code could call back into this message and would deadlock
    // on the mutex.
    VariantVar dropped;  // cleared after the lock
    std::lock_guard lock(mutex_);
    content_.description.clear();
    std::swap(dropped, content_.value);
    return S_OK;
  });
}

HRESULT Message::Reply(VARIANT data) {
  return Call(u"Message.Reply", data).none([&] {
    VariantVar copy;
    // Copied before the lock is taken, so a failed copy leaves the old value standing. After the
    // swap, copy holds the old value and frees it once the lock is gone.
    if (HRESULT hr = VariantCopy(copy.get(), &data); FAILED(hr)) return hr;
    std::lock_guard lock(mutex_);
    std::swap(copy, content_.value);
    return S_OK;
  });
}

std::vector<HRESULT> deliver(const std::vector<ComPtr<IKelEvents>>& sinks, MessageContent content,
                             std::optional<LONG> option) {
  std::vector<HRESULT> results;
  if (sinks.empty()) return results;
  // The sinks share this one object, so a Reply or Clear by one sink is seen by those called after
  // it. A failing sink does not stop the loop; the results match the sinks in number and order.
  ComPtr<Message> message = make<Message>(std::move(content));
  for (const ComPtr<IKelEvents>& sink : sinks) {
    HRESULT hr = !message ? E_OUTOFMEMORY
                 : option ? sink->OnMessage(static_cast<IKelMessage*>(message.get()), *option)
                          : invokeWithoutOption(sink.get(), message.get());
    script().recordEvent(hr);
    results.push_back(hr);
  }
  return results;
}

HRESULT raiseFromThreads(LONG count, LONG threads, std::optional<LONG> option,
                         const VARIANT& value, VARIANT* result) {
  std::mutex mutex;
  std::condition_variable started;
  bool go = false;
  std::vector<HRESULT> results;
  HRESULT failure = S_OK;
  auto raise = [&] {
    {
      std::unique_lock lock(mutex);
      // Threads wait here until all have been started, so that their calls overlap. The predicate
      // also covers a thread that arrives after go was set.
      started.wait(lock, [&] { return go; });
    }
    for (LONG i = 0; i < count; ++i) {
      MessageContent content{u"test message", std::nullopt, u"", {}};
      HRESULT copied = VariantCopy(content.value.get(), &value);
      std::vector<HRESULT> returned;
      // Runs outside the lock, so sinks are called in parallel. Two threads raising 3 messages
      // each to 2 sinks give 12 results.
      if (SUCCEEDED(copied)) returned = deliver(Sinks::all(), std::move(content), option);
      std::lock_guard lock(mutex);
      if (FAILED(copied)) failure = copied;
      results.insert(results.end(), returned.begin(), returned.end());
    }
  };
  std::vector<std::thread> pool;
  try {
    for (LONG t = 0; t < threads; ++t) pool.emplace_back(raise);
  } catch (const std::system_error&) {
    // Written without the lock because the started threads still wait for go and cannot touch
    // failure yet. go must be set even now, or the joins below would never return.
    failure = E_OUTOFMEMORY;  // the threads already started still run, then end
  }
  {
    std::lock_guard lock(mutex);
    go = true;
  }
  started.notify_all();
  for (std::thread& t : pool) t.join();
  if (FAILED(failure)) return failure;
  SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(results.size()));
  if (!array) return E_OUTOFMEMORY;
  for (LONG i = 0; i < static_cast<LONG>(results.size()); ++i) {
    LONG hr = results[i];
    SafeArrayPutElement(array, &i, &hr);
  }
  result->vt = VT_ARRAY | VT_I4;
  result->parray = array;
  return S_OK;
}

void raiseInCall(std::u16string_view method, RaiseFrom from) {
  auto raise = [description = u"raised inside " + std::u16string(method)] {
    deliver(Sinks::all(), MessageContent{description, std::nullopt, u"", {}}, 0);
  };
  if (from == RaiseFrom::CallingThread) {
    raise();
    return;
  }
  try {
    // Joined at once, so the surrounding call does not go on until the sinks have answered on the
    // other thread.
    std::thread(raise).join();
  } catch (const std::system_error&) {
    script().recordEvent(E_OUTOFMEMORY);  // no thread: the event could not be raised
  }
}

}  // namespace sim
