// The event sink advised on the simulator's connection point, raised the way a provider
// raises events (through IDispatch::Invoke), forwarding to a ControllerEvents servant.
// The simulator is registered by the registry environment of controller_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <win/com.h>
#include <win/thread.h>

#include "fake_provider.h"
#include "local_orb.h"
#include "objects/event_sink.h"
#include "objects/event_sink_ids.h"
#include "objects/module_lock.h"

namespace {

// The client's side: records each onMessage; raises BAD_OPERATION with `refusal` when set;
// runs `hold`, when set, before it answers.
class Recorder : public POA_KelProv::ControllerEvents {
 public:
  void onMessage(KelProv::Message_ptr message, CORBA::Long option) override {
    std::function<void()> run;
    {
      std::lock_guard lock(mutex);
      messages.push_back(KelProv::Message::_duplicate(message));
      options.push_back(option);
      run = std::exchange(hold, nullptr);
    }
    if (run) run();
    if (refusal) throw CORBA::BAD_OPERATION(refusal, CORBA::COMPLETED_YES);
  }
  std::vector<CORBA::Long> seen() {
    std::lock_guard lock(mutex);
    return options;
  }
  std::mutex mutex;
  std::vector<KelProv::Message_var> messages;
  std::vector<CORBA::Long> options;
  std::function<void()> hold;  // for the next call only
  CORBA::ULong refusal = 0;
};

VARIANT i4(LONG v) {
  VARIANT out;
  VariantInit(&out);
  out.vt = VT_I4;
  out.lVal = v;
  return out;
}

VARIANT unknown(IUnknown* p) {
  VARIANT out;
  VariantInit(&out);
  out.vt = VT_UNKNOWN;
  out.punkVal = p;
  return out;
}

class EventSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testOrb();
    CoInitialize(nullptr);
    BstrVar progId(SysAllocString(u"Pelorus.Simulator"));
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(progId.in(), &clsid), S_OK);
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, uuidof<IKelController>(),
                               reinterpret_cast<void**>(provider.out())),
              S_OK);
    recorder = new Recorder;
    PortableServer::ServantBase_var owner = recorder;
    client = recorder->_this();
    message.reset(new fake::Message);
  }
  void TearDown() override {
    recorder->messages.clear();
    message.reset();
    provider.reset();
    CoUninitialize();
  }

  LONG advised() {
    BstrVar command(SysAllocString(u"sim.advised"));
    VariantVar result;
    EXPECT_EQ(provider->Execute(command.in(), VARIANT{}, result.out()), S_OK);
    return result.get()->lVal;
  }

  // The event as a provider raises it: arguments in reverse order.
  HRESULT raise(EventSink& sink, std::vector<VARIANT> reversed) {
    DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    UINT argErr = 0;
    return sink.Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, &argErr);
  }

  ComPtr<IKelController> provider;
  Recorder* recorder = nullptr;  // owned by the POA
  KelProv::ControllerEvents_var client;
  ComPtr<fake::Message> message;
};

TEST_F(EventSinkTest, InvokeForwardsWellFormedEventsAndRefusesTheRest) {
  ComPtr<EventSink> sink;
  ASSERT_EQ(EventSink::create(sink), S_OK);
  LONG before = advised();
  ASSERT_EQ(sink->advise(provider.get(), client), S_OK);
  EXPECT_EQ(advised(), before + 1);

  VARIANT omitted;
  VariantInit(&omitted);
  omitted.vt = VT_ERROR;
  omitted.scode = DISP_E_PARAMNOTFOUND;
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = nullptr;
  struct Case {
    const char* what;
    std::vector<VARIANT> reversed;
    HRESULT expected;
    CORBA::Long option;  // what the client sees when forwarded
  } cases[] = {
      {"option left out", {unknown(message.get())}, S_OK, 0},
      {"option given", {i4(7), unknown(message.get())}, S_OK, 7},
      {"option marked missing", {omitted, unknown(message.get())}, S_OK, 0},
      {"message not an object", {i4(1)}, DISP_E_TYPEMISMATCH, 0},
      {"option not a number", {text, unknown(message.get())}, DISP_E_TYPEMISMATCH, 0},
      {"no arguments", {}, DISP_E_BADPARAMCOUNT, 0},
  };
  for (Case& c : cases) {
    std::size_t seen = recorder->options.size();
    EXPECT_EQ(raise(*sink.get(), c.reversed), c.expected) << c.what;
    if (c.expected == S_OK) {
      ASSERT_EQ(recorder->options.size(), seen + 1) << c.what;
      EXPECT_EQ(recorder->options.back(), c.option) << c.what;
    } else {
      EXPECT_EQ(recorder->options.size(), seen) << c.what;
    }
  }

  // A count with no argument table behind it is refused, not read.
  DISPPARAMS hollow{nullptr, nullptr, 1, 0};
  EXPECT_EQ(sink->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &hollow, nullptr, nullptr, nullptr),
            E_INVALIDARG);

  // Every event gets a message reference of its own, served by the provider's object.
  ASSERT_GE(recorder->messages.size(), 2u);
  EXPECT_FALSE(recorder->messages[0]->_is_equivalent(recorder->messages[1]));
  CORBA::WString_var description = recorder->messages[0]->description();
  EXPECT_EQ(std::wstring(description.in()), L"fake");

  sink->unadvise();
  EXPECT_EQ(advised(), before);
}

TEST_F(EventSinkTest, ClientRefusalAndMissingClientReachTheProviderAsHresults) {
  ComPtr<EventSink> sink;
  ASSERT_EQ(EventSink::create(sink), S_OK);
  ASSERT_EQ(sink->advise(provider.get(), client), S_OK);
  recorder->refusal = 0x80004005u;
  EXPECT_EQ(sink->OnMessage(message.get(), 0), static_cast<HRESULT>(0x80004005u));
  sink->unadvise();

  ComPtr<EventSink> deaf;
  ASSERT_EQ(EventSink::create(deaf), S_OK);
  ASSERT_EQ(deaf->advise(provider.get(), KelProv::ControllerEvents::_nil()), S_OK);
  EXPECT_EQ(deaf->OnMessage(message.get(), 0), E_ACCESSDENIED);
  deaf->unadvise();
}

// A silenced sink (its provider being told to disconnect) answers at once without
// calling the client, and calls it again once heard.
TEST_F(EventSinkTest, ASilencedSinkAnswersAtOnceWithoutCallingTheClient) {
  ComPtr<EventSink> sink;
  ASSERT_EQ(EventSink::create(sink), S_OK);
  ASSERT_EQ(sink->advise(provider.get(), client), S_OK);
  sink->silence(true);
  EXPECT_EQ(sink->OnMessage(message.get(), 1), RPC_E_DISCONNECTED);
  sink->silence(false);
  EXPECT_EQ(sink->OnMessage(message.get(), 2), S_OK);
  EXPECT_EQ(recorder->seen(), std::vector<CORBA::Long>{2});
  sink->unadvise();
}

// The stop of a run: the event under way is waited for, every later one is answered at
// once without calling the client, and a new run lets events through again.
TEST_F(EventSinkTest, AStopWaitsForTheCallUnderWayAndAnswersTheRestAtOnce) {
  using namespace std::chrono_literals;
  struct Reopen {
    ~Reopen() { EventSink::openCallbacks(); }  // also when an assertion ends the test
  } reopen;
  ComPtr<EventSink> sink;
  ASSERT_EQ(EventSink::create(sink), S_OK);
  ASSERT_EQ(sink->advise(provider.get(), client), S_OK);
  std::promise<void> inCall, letGo;
  std::shared_future<void> go = letGo.get_future().share();
  {
    std::lock_guard lock(recorder->mutex);
    recorder->hold = [&] {
      inCall.set_value();
      go.wait();
    };
  }
  HRESULT first = E_FAIL;
  std::thread event([&] { first = sink->OnMessage(message.get(), 1); });
  inCall.get_future().wait();

  EXPECT_FALSE(EventSink::closeCallbacks(50ms));  // still under way at the bound
  EXPECT_EQ(sink->OnMessage(message.get(), 2), RPC_E_DISCONNECTED);
  letGo.set_value();
  EXPECT_TRUE(EventSink::closeCallbacks(0ms));  // no bound: until it has ended
  event.join();
  EXPECT_EQ(first, S_OK);
  EXPECT_EQ(recorder->seen(), std::vector<CORBA::Long>{1});

  EventSink::openCallbacks();
  EXPECT_EQ(sink->OnMessage(message.get(), 3), S_OK);
  EXPECT_EQ(recorder->seen(), (std::vector<CORBA::Long>{1, 3}));
  sink->unadvise();
}

// The sink's COM identity: the program's own IEventSink and the provider's event
// interface share one table; error info for IEventSink only; the module lock held
// while a sink lives; dispatch names by table.
TEST_F(EventSinkTest, AnswersAsTheProgramsOwnClassDoes) {
  std::atomic<LONG> locks{0};
  setModuleLockCount(&locks);
  {
    ComPtr<EventSink> sink;
    ASSERT_EQ(EventSink::create(sink), S_OK);
    EXPECT_EQ(locks.load(), 1);

    ComPtr<IUnknown> own, events;
    ASSERT_EQ(sink->QueryInterface(IID_IEventSink, reinterpret_cast<void**>(own.out())), S_OK);
    ASSERT_EQ(sink->QueryInterface(IID_IKelEvents, reinterpret_cast<void**>(events.out())), S_OK);
    EXPECT_EQ(own.get(), events.get());

    ComPtr<ISupportErrorInfo> errorInfo;
    ASSERT_EQ(sink->QueryInterface(IID_PPV_ARGS(errorInfo.out())), S_OK);
    EXPECT_EQ(errorInfo->InterfaceSupportsErrorInfo(IID_IEventSink), S_OK);
    EXPECT_EQ(errorInfo->InterfaceSupportsErrorInfo(IID_IKelEvents), S_FALSE);
    EXPECT_EQ(errorInfo->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);

    struct Name {
      const char16_t* name;
      HRESULT expected;
      DISPID id;
    } names[] = {{u"OnMessage", S_OK, 1}, {u"onmessage", S_OK, 1}, {u"OnMessages", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN}};
    for (const Name& n : names) {
      LPOLESTR name = const_cast<LPOLESTR>(n.name);
      DISPID id = 0;
      EXPECT_EQ(sink->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), n.expected);
      EXPECT_EQ(id, n.id);
    }
    EXPECT_EQ(locks.load(), 1);  // nothing above made or dropped a sink
  }
  EXPECT_EQ(locks.load(), 0);
  setModuleLockCount(nullptr);
}

}  // namespace
