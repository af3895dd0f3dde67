// The event sink's IDispatch, served from the program's type library: OnMessage raised
// through Invoke with arguments that need coercion, by name, or left out, reaching the
// client with the option it meant; and what is refused.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include <win/com.h>
#include <win/thread.h>
#include <win/typelib.h>

#include "fake_provider.h"
#include "local_orb.h"
#include "objects/event_sink.h"

namespace {

// Raises events on an EventSink as an Automation caller would and checks what comes out at the
// client end. The fixture loads the simulator, advises a sink on it and gives the sink an Options
// servant as its client, which records the option of each message. Tests build VARIANT arguments
// and pass them to raise, which calls Invoke; they then compare the result code, the reported
// argument index and the recorded options. The simulator must already be registered under its
// ProgID when the fixture runs.
class Options : public POA_KelProv::ControllerEvents {
 public:
  void onMessage(KelProv::Message_ptr, CORBA::Long option) override {
    std::lock_guard lock(mutex);
    seen.push_back(option);
  }
  std::mutex mutex;
  std::vector<CORBA::Long> seen;
};

// The bits go into the union as they are, without numeric conversion. An integer 5 reads back as 5
// from the smaller members on a little-endian machine, but a real needs dblVal set afterwards;
// zero bits are 0.0.
VARIANT arg(VARTYPE vt, LONGLONG bits = 0) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  v.llVal = bits;
  return v;
}

class EventDispatch : public ::testing::Test {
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
    options = new Options;
    PortableServer::ServantBase_var owner = options;
    KelProv::ControllerEvents_var client = options->_this();
    ASSERT_EQ(EventSink::create(sink), S_OK);
    ASSERT_EQ(sink->advise(provider.get(), client), S_OK);
    message.reset(new fake::Message);
  }
  // The sink is unadvised while the provider is still held, and the COM pointers are reset by hand
  // because the members' own destructors run only after CoUninitialize.
  void TearDown() override {
    sink->unadvise();
    sink.reset();
    message.reset();
    provider.reset();
    CoUninitialize();
  }

  // Borrows the pointer without AddRef, so the VARIANT must not be cleared; the fixture's message
  // keeps the object alive.
  VARIANT theMessage() {
    VARIANT v = arg(VT_UNKNOWN);
    v.punkVal = message.get();
    return v;
  }
  // rgvarg as dispatch lays it out: named arguments first, then the positional reversed.
  HRESULT raise(std::vector<VARIANT> rgvarg, std::vector<DISPID> named = {}) {
    DISPPARAMS params{rgvarg.data(), named.empty() ? nullptr : named.data(), static_cast<UINT>(rgvarg.size()),
                      static_cast<UINT>(named.size())};
    // A marker that is no index used here: if it is still 99 afterwards, Invoke named no argument.
    argErr = 99;
    return sink->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, &argErr);
  }

  ComPtr<IKelController> provider;
  ComPtr<EventSink> sink;
  ComPtr<fake::Message> message;
  Options* options = nullptr;  // owned by the POA
  UINT argErr = 0;
};

TEST_F(EventDispatch, TheOptionArrivesCoercedNamedOrDefaulted) {
  // Taken before the first string is made, so the final comparison also shows that coercing text
  // to a number left no string allocated.
  long strings = platform::liveStrings();
  BstrVar three(SysAllocString(u"3"));
  VARIANT text = arg(VT_BSTR);
  text.bstrVal = three.in();
  LONG referenced = 9;
  VARIANT ref = arg(VT_BYREF | VT_I4);
  ref.plVal = &referenced;
  // In the by-name case, rgvarg[0] is the value for named id 1, the option, and the message stays
  // positional. With ids {0, 1} both are named, so the message comes first.
  struct Case {
    const char* what;
    std::vector<VARIANT> rgvarg;
    std::vector<DISPID> named;
    CORBA::Long option;
  } cases[] = {
      {"text", {text, theMessage()}, {}, 3},
      {"a short", {arg(VT_I2, 5), theMessage()}, {}, 5},
      {"by reference", {ref, theMessage()}, {}, 9},
      {"a real", {arg(VT_R8), theMessage()}, {}, 0},
      {"left out", {theMessage()}, {}, 0},
      {"marked missing", {arg(VT_ERROR, DISP_E_PARAMNOTFOUND), theMessage()}, {}, 0},
      {"by name", {arg(VT_I4, 4), theMessage()}, {1}, 4},
      {"both by name", {theMessage(), arg(VT_I4, 6)}, {0, 1}, 6},
      {"the message as IDispatch", {arg(VT_I4, 8), theMessage()}, {}, 8},
  };
  cases[3].rgvarg[0].dblVal = 2.5;  // rounds half to even: 2
  cases[3].option = 2;
  // Only the tag changes, as punkVal and pdispVal share storage. This case and the real are picked
  // by position, so inserting a case before them shifts the indexes 3 and 8.
  cases[8].rgvarg[1].vt = VT_DISPATCH;  // the fake answers IDispatch too
  for (Case& c : cases) {
    std::size_t before = options->seen.size();
    EXPECT_EQ(raise(c.rgvarg, c.named), S_OK) << c.what;
    ASSERT_EQ(options->seen.size(), before + 1) << c.what;
    EXPECT_EQ(options->seen.back(), c.option) << c.what;
  }
  three.reset();
  EXPECT_EQ(platform::liveStrings(), strings);
}

TEST_F(EventDispatch, RefusalsNameTheArgumentAndReachNoClient) {
  BstrVar word(SysAllocString(u"seven"));
  VARIANT text = arg(VT_BSTR);
  text.bstrVal = word.in();
  VARIANT big = arg(VT_R8);
  big.dblVal = 1e10;
  struct Case {
    const char* what;
    std::vector<VARIANT> rgvarg;
    std::vector<DISPID> named;
    HRESULT expected;
    // The index counts in rgvarg, which is reversed: the option at 0 is the second parameter. 1e10
    // overflows because a LONG ends at 2147483647.
    UINT argErr;  // 99: none named
  } cases[] = {
      {"option not a number", {text, theMessage()}, {}, DISP_E_TYPEMISMATCH, 0},
      {"option too large", {big, theMessage()}, {}, DISP_E_OVERFLOW, 0},
      {"message not an object", {arg(VT_I4, 1)}, {}, DISP_E_TYPEMISMATCH, 0},
      {"no arguments", {}, {}, DISP_E_BADPARAMCOUNT, 99},
      {"three arguments", {arg(VT_I4), arg(VT_I4), theMessage()}, {}, DISP_E_BADPARAMCOUNT, 99},
      {"an unknown name", {arg(VT_I4), theMessage()}, {2}, DISP_E_PARAMNOTFOUND, 0},
      {"only the option, by name", {arg(VT_I4)}, {1}, DISP_E_PARAMNOTOPTIONAL, 99},
  };
  for (Case& c : cases) {
    EXPECT_EQ(raise(c.rgvarg, c.named), c.expected) << c.what;
    EXPECT_EQ(argErr, c.argErr) << c.what;
  }
  EXPECT_TRUE(options->seen.empty());
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXPECT_EQ(sink->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
  // These empty arguments would also be a wrong count for member 1, so the expected code shows
  // that the interface id is checked first.
  EXPECT_EQ(sink->Invoke(1, IID_IDispatch, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
            DISP_E_UNKNOWNINTERFACE);
}

TEST_F(EventDispatch, TypeInformationDescribesOnMessage) {
  UINT count = 0;
  EXPECT_EQ(sink->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  ComPtr<ITypeInfo> info;
  EXPECT_EQ(sink->GetTypeInfo(1, 0, info.out()), DISP_E_BADINDEX);
  ASSERT_EQ(sink->GetTypeInfo(0, 0, info.out()), S_OK);
  BSTR name = nullptr;
  ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(std::u16string(name), u"IEventSink");
  SysFreeString(name);

  FUNCDESC* f = nullptr;
  ASSERT_EQ(info->GetFuncDesc(0, &f), S_OK);
  EXPECT_EQ(f->memid, 1);
  ASSERT_EQ(f->cParams, 2);
  EXPECT_EQ(f->lprgelemdescParam[0].tdesc.vt, VT_UNKNOWN);
  EXPECT_EQ(f->lprgelemdescParam[1].tdesc.vt, VT_I4);
  const PARAMDESC& option = f->lprgelemdescParam[1].paramdesc;
  // Fatal on failure, because pparamdescex is meaningful only when this flag is set.
  ASSERT_TRUE(option.wParamFlags & PARAMFLAG_FHASDEFAULT);
  EXPECT_EQ(option.pparamdescex->varDefaultValue.vt, VT_I4);
  EXPECT_EQ(option.pparamdescex->varDefaultValue.lVal, 0);
  info->ReleaseFuncDesc(f);

  LPOLESTR names[] = {const_cast<LPOLESTR>(u"onmessage"), const_cast<LPOLESTR>(u"lOption"),
                      const_cast<LPOLESTR>(u"pVal")};
  DISPID ids[3] = {};
  EXPECT_EQ(sink->GetIDsOfNames(IID_NULL, names, 3, 0, ids), S_OK);
  // The first name is the method, id 1; the others are its parameters, numbered from 0 by
  // declaration and not by their place in the request. So lOption gives 1 and pVal 0.
  EXPECT_EQ(std::vector<DISPID>(ids, ids + 3), (std::vector<DISPID>{1, 1, 0}));
  names[2] = const_cast<LPOLESTR>(u"option");
  EXPECT_EQ(sink->GetIDsOfNames(IID_NULL, names, 3, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[2], DISPID_UNKNOWN);
}

}  // namespace
