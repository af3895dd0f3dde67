// IDispatch through a type description: an object of the test's own whose dual
// interface a library file describes, called through DispInvoke with arguments that
// need binding, defaults and coercion; and the library found through the registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <win/com_object.h>
#include <win/typelib.h>

#include "com_fixture.h"

// IUnknown contributes three table entries and IDispatch four, so Take is entry 7, Fill 8 and
// Mixed 9. The methods must stay in the order in which the library text lists them, because
// DispInvoke finds the function to call through the description's table offset and not by its C++
// name.
struct ITaker : IDispatch {
  STDMETHOD(Take)(SHORT count, DOUBLE ratio, BSTR label) = 0;
  STDMETHOD(Fill)(LONG* value) = 0;
  STDMETHOD(Mixed)(FLOAT a, LONGLONG b, DOUBLE c, VARIANT_BOOL d) = 0;
};
// Must equal the interface id in the library text, since SetUp looks up the type information by
// it.
inline constexpr IID IID_ITaker = platform::makeGuid("1A2B3C4D-5E6F-4A5B-9C8D-7E6F5A4B3C2D");
PELORUS_UUIDOF(ITaker, IID_ITaker);

namespace {

using com_test::bstr;
using com_test::privateRegistry;

// The number after a method's name is its DISPID, while a parameter's DISPID is its position,
// counted from 0. A literal after "in" is the default value, as with "none" for label. Another
// test cuts this text at "method Take", so the header lines must stay ahead of it.
constexpr char kLibrary[] = R"(library TestLib {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0} 1.2 0 "Dispatch test"
interface ITaker {1A2B3C4D-5E6F-4A5B-9C8D-7E6F5A4B3C2D} IDispatch dual,oleautomation "Takes values"
method Take 7 "three values"
param count short in
param ratio double in
param label BSTR in "none"
method Fill 8 "an out value"
param value long* out
method Mixed 9 "whole and real arguments interleaved"
param a float in
param b hyper in
param c double in
param d VARIANT_BOOL in
)";


// Records what arrives, so that a test can compare the converted arguments with what it passed in.
class Taker final : public ComObject<ITaker> {
 public:
  STDMETHOD(Take)(SHORT c, DOUBLE r, BSTR l) override {
    count = c;
    ratio = r;
    label = com_test::narrow(l);
    // A negative count fails with a code of the method's own, which shows that DispInvoke hands
    // back the method's result and not just its binding errors.
    return c < 0 ? E_ACCESSDENIED : S_OK;
  }
  STDMETHOD(Fill)(LONG* value) override {
    *value = 41;
    return S_OK;
  }
  // Real and whole parameters alternate because calling conventions may pass the two kinds in
  // separate registers. A value put in the wrong place shows up in the joined text.
  STDMETHOD(Mixed)(FLOAT a, LONGLONG b, DOUBLE c, VARIANT_BOOL d) override {
    mixed = std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " + std::to_string(d);
    return S_OK;
  }
  SHORT count = 0;
  DOUBLE ratio = 0;
  std::string label, mixed;
};

// Stores the number through the widest integer member, and the narrower members of the union then
// read its low bytes: value(VT_I2, -2) gives an iVal of -2. The VARIANT is never cleared, so a
// BSTR put in it stays the property of the BstrVar it came from.
VARIANT value(VARTYPE vt, LONGLONG bits = 0) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  v.llVal = bits;
  return v;
}
// Needs its own helper because value() would store the bits of a whole number, which do not read
// back as the same double.
VARIANT real(double d) {
  VARIANT v = value(VT_R8);
  v.dblVal = d;
  return v;
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    path = privateRegistry().file("taker.typelib").string();
    // The file has to be written before LoadTypeLib reads it. The assertions that follow keep a
    // test body from running with an empty lib or info.
    privateRegistry().write("taker.typelib", kLibrary);
    ASSERT_EQ(LoadTypeLib(com_test::wide(path).c_str(), lib.out()), S_OK);
    ASSERT_EQ(lib->GetTypeInfoOfGuid(IID_ITaker, info.out()), S_OK);
    taker = makeComObject<Taker>();
  }

  // Arguments in the order a caller writes them; named ones last, with their DISPIDs.
  HRESULT call(DISPID member, std::vector<VARIANT> args, std::vector<DISPID> named = {}) {
    // rgvarg runs from the last argument to the first. Take(label, 5, 6.0) with names {2, 0, 1}
    // becomes {6.0, 5, label}, and the second reversal below turns the named part back to {label,
    // 5, 6.0}, in step with the DISPIDs. That reversal works in place, so the pointer already
    // stored in params stays good.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.data(), named.empty() ? nullptr : named.data(), static_cast<UINT>(reversed.size()),
                      static_cast<UINT>(named.size())};
    // Named arguments come first in rgvarg, in the order of their DISPIDs.
    std::reverse(reversed.begin(), reversed.begin() + static_cast<long>(named.size()));
    // No call here has 99 arguments, so this value survives only if DispInvoke names no argument.
    argErr = 99;
    // DispInvoke takes the object as an untyped pointer, so it must first be cast to the interface
    // whose function table the description numbers.
    return DispInvoke(static_cast<ITaker*>(taker.get()), info.get(), member, DISPATCH_METHOD, &params, nullptr,
                      nullptr, &argErr);
  }

  std::string path;
  ComPtr<ITypeLib> lib;
  ComPtr<ITypeInfo> info;
  ComPtr<Taker> taker;
  UINT argErr = 0;
};

TEST_F(Dispatch, ArgumentsAreBoundCoercedAndDefaulted) {
  // Counted before the block creates its strings. The BstrVars are gone when the block ends, so a
  // difference afterwards would be a string the calls left behind.
  long strings = platform::liveStrings();
  {
    BstrVar three = bstr("3"), half = bstr(" 0.5 "), named = bstr("given");
    LONG byRef = 12;
    // Holds the address of byRef and not the number, so the binder must read 12 through it before
    // narrowing it to a short.
    VARIANT ref = value(VT_BYREF | VT_I4);
    ref.plVal = &byRef;
    VARIANT text = value(VT_BSTR), halfText = value(VT_BSTR), label = value(VT_BSTR);
    text.bstrVal = three.in();
    halfText.bstrVal = half.in();
    label.bstrVal = named.in();
    struct Case {
      const char* what;
      std::vector<VARIANT> args;
      std::vector<DISPID> named;
      SHORT count;
      double ratio;
      const char* label;
    } cases[] = {
        {"text to short, whole number to double, label defaulted", {text, value(VT_I4, 2)}, {}, 3, 2.0, "none"},
        {"a reference read through, text to double", {ref, halfText}, {}, 12, 0.5, "none"},
        {"a real rounded half to even", {real(2.5), real(1)}, {}, 2, 1.0, "none"},
        {"the label by name", {value(VT_I2, 4), real(3), label}, {2}, 4, 3.0, "given"},
        {"every argument by name, out of order", {label, value(VT_I2, 5), real(6)}, {2, 0, 1}, 5, 6.0, "given"},
        {"the label marked missing", {value(VT_I2, 7), real(8), value(VT_ERROR, DISP_E_PARAMNOTFOUND)}, {}, 7, 8.0,
         "none"},
    };
    for (Case& c : cases) {
      EXPECT_EQ(call(7, c.args, c.named), S_OK) << c.what;
      EXPECT_EQ(taker->count, c.count) << c.what;
      EXPECT_EQ(taker->ratio, c.ratio) << c.what;
      EXPECT_EQ(taker->label, c.label) << c.what;
    }
  }
  EXPECT_EQ(platform::liveStrings(), strings);  // the coerced copies and defaults are freed
}

TEST_F(Dispatch, RefusalsNameTheArgument) {
  BstrVar word = bstr("many");
  VARIANT text = value(VT_BSTR);
  text.bstrVal = word.in();
  struct Case {
    const char* what;
    std::vector<VARIANT> args;
    std::vector<DISPID> named;
    HRESULT expected;
    // Arguments are listed in calling order but indexed in reverse: in {text, real(1)} the text is
    // index 1. For the name given twice, rgvarg is {2.0, 1.0, 0}; the named 2.0 at index 0 claims
    // ratio, which the positional 1.0 also fills.
    UINT argErr;  // index in rgvarg; 99 when none is named
  } cases[] = {
      {"text that is no number", {text, real(1)}, {}, DISP_E_TYPEMISMATCH, 1},
      {"a number too large for a short", {value(VT_I4, 70000), real(1)}, {}, DISP_E_OVERFLOW, 1},
      {"an object for a double", {value(VT_I2, 1), value(VT_UNKNOWN)}, {}, DISP_E_TYPEMISMATCH, 0},
      {"too many arguments", {value(VT_I2), real(1), text, value(VT_I2)}, {}, DISP_E_BADPARAMCOUNT, 99},
      {"too few arguments", {value(VT_I2)}, {}, DISP_E_BADPARAMCOUNT, 99},
      {"a name beyond the parameters", {value(VT_I2), real(1), text}, {3}, DISP_E_PARAMNOTFOUND, 0},
      {"a name given twice", {value(VT_I2), real(1), real(2)}, {1}, DISP_E_PARAMNOTFOUND, 0},
      {"a required argument left to its name", {real(1)}, {1}, DISP_E_PARAMNOTOPTIONAL, 99},
      {"a required argument marked missing", {value(VT_ERROR, DISP_E_PARAMNOTFOUND), real(1)}, {},
       DISP_E_PARAMNOTOPTIONAL, 1},
  };
  for (Case& c : cases) {
    // None of the cases passes -1, so the field keeps it only if Take did not run.
    taker->count = -1;
    EXPECT_EQ(call(7, c.args, c.named), c.expected) << c.what;
    EXPECT_EQ(argErr, c.argErr) << c.what;
    EXPECT_EQ(taker->count, -1) << c.what << ": the method was called";
  }
  EXPECT_EQ(call(70, {}), DISP_E_MEMBERNOTFOUND);
  // The method's own failure comes back as it is.
  EXPECT_EQ(call(7, {value(VT_I2, -2), real(0)}), E_ACCESSDENIED);
  // Claims two arguments but has no array for them, which must be refused before an argument is
  // read.
  DISPPARAMS hollow{nullptr, nullptr, 2, 0};
  EXPECT_EQ(DispInvoke(static_cast<ITaker*>(taker.get()), info.get(), 7, DISPATCH_METHOD, &hollow, nullptr, nullptr,
                       nullptr),
            E_INVALIDARG);
}

TEST_F(Dispatch, OutReferencesAndInterleavedRegisters) {
  LONG filled = 0;
  VARIANT ref = value(VT_BYREF | VT_I4);
  // Fill receives this address itself, so its 41 lands in the local variable with no copying back.
  ref.plVal = &filled;
  EXPECT_EQ(call(8, {ref}), S_OK);
  EXPECT_EQ(filled, 41);
  EXPECT_EQ(call(8, {value(VT_I4, 1)}), DISP_E_TYPEMISMATCH);  // a value where a reference belongs
  EXPECT_EQ(argErr, 0u);

  // VARIANT_TRUE is -1, which is why the recorded text ends in -1 and not 1.
  VARIANT yes = value(VT_BOOL, VARIANT_TRUE);
  EXPECT_EQ(call(9, {real(1.5), value(VT_I8, -3), value(VT_I4, 4), yes}), S_OK);
  EXPECT_EQ(taker->mixed, "1.500000 -3 4.000000 -1");
}

TEST_F(Dispatch, TheDescriptionNamesParametersAndDefaults) {
  // The first name is the method and the rest are its parameters, matched without regard to case.
  // One unknown name fails the call, yet the ids of the others are still filled in.
  LPOLESTR names[] = {const_cast<LPOLESTR>(u"take"), const_cast<LPOLESTR>(u"LABEL"),
                      const_cast<LPOLESTR>(u"count"), const_cast<LPOLESTR>(u"nothing")};
  DISPID ids[4] = {};
  EXPECT_EQ(DispGetIDsOfNames(info.get(), names, 4, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(std::vector<DISPID>(ids, ids + 4), (std::vector<DISPID>{7, 2, 0, DISPID_UNKNOWN}));
  EXPECT_EQ(DispGetIDsOfNames(info.get(), names, 3, ids), S_OK);

  BSTR got[5] = {};
  UINT count = 0;
  ASSERT_EQ(info->GetNames(7, got, 5, &count), S_OK);
  ASSERT_EQ(count, 4u);
  std::vector<std::string> texts;
  for (UINT i = 0; i < count; ++i) {
    texts.push_back(com_test::narrow(got[i]));
    // GetNames hands its strings over to the caller, who must free each one.
    SysFreeString(got[i]);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Take", "count", "ratio", "label"}));

  FUNCDESC* f = nullptr;
  ASSERT_EQ(info->GetFuncDesc(0, &f), S_OK);
  EXPECT_EQ(f->memid, 7);
  EXPECT_EQ(f->cParams, 3);
  // The offset is in bytes: 7 entries of 8 bytes make 56 on a 64-bit build.
  EXPECT_EQ(f->oVft, static_cast<SHORT>(7 * sizeof(void*)));
  EXPECT_EQ(f->lprgelemdescParam[0].tdesc.vt, VT_I2);
  // Refers into the FUNCDESC, so it may be used only until ReleaseFuncDesc.
  const PARAMDESC& label = f->lprgelemdescParam[2].paramdesc;
  // The library text gives only "in" and a default; having the default is what makes the parameter
  // optional.
  EXPECT_EQ(label.wParamFlags, PARAMFLAG_FIN | PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT);
  ASSERT_NE(label.pparamdescex, nullptr);
  EXPECT_EQ(com_test::narrow(label.pparamdescex->varDefaultValue.bstrVal), "none");
  info->ReleaseFuncDesc(f);
  ASSERT_EQ(info->GetFuncDesc(1, &f), S_OK);
  EXPECT_EQ(f->lprgelemdescParam[0].tdesc.vt, VT_PTR);
  EXPECT_EQ(f->lprgelemdescParam[0].tdesc.lptdesc->vt, VT_I4);
  info->ReleaseFuncDesc(f);
  // GetFuncDesc takes a position and not a DISPID. The interface describes three methods, so 2 is
  // the last valid index.
  EXPECT_EQ(info->GetFuncDesc(3, &f), TYPE_E_ELEMENTNOTFOUND);
}

// Descriptions outside the form are refused whole.
TEST_F(Dispatch, ParametersOutsideTheFormAreRefused) {
  const char* bad[] = {
      "param value VARIANT in",           // a VARIANT only by pointer
      "param value long out",             // out needs a pointer
      "param value long in many",         // a default that does not convert
      "param a long in 1\nparam b long in",  // a required parameter after an optional one
      "param a long in\nparam A long in",    // the same name twice
      "param value widget in",
  };
  for (const char* lines : bad) {
    // Keeps the valid library and interface lines and adds one method, leaving the parameter lines
    // as the only reason for refusal.
    std::string text = std::string(kLibrary).substr(0, std::string(kLibrary).find("method Take")) +
                       "method M 1 \"m\"\n" + lines + "\n";
    privateRegistry().write("bad.typelib", text);
    ComPtr<ITypeLib> refused;
    EXPECT_EQ(LoadTypeLib(com_test::wide(privateRegistry().file("bad.typelib").string()).c_str(), refused.out()),
              TYPE_E_UNSUPFORMAT)
        << lines;
  }
}

TEST_F(Dispatch, TheRegisteredLibraryIsFoundByIdVersionAndLocale) {
  constexpr GUID libId = platform::makeGuid("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  ComPtr<ITypeLib> found;
  // SetUp has loaded the library from its file, but loading alone does not register it.
  EXPECT_EQ(LoadRegTypeLib(libId, 1, 2, 0x409, found.out()), TYPE_E_LIBNOTREGISTERED);
  ASSERT_EQ(RegisterTypeLib(lib.get(), com_test::wide(path).c_str(), nullptr), S_OK);
  // The library is registered as 1.2 with locale 0. The major version must match and the
  // registered minor must be at least the one asked for, so 1.0 finds it while 1.3 and 2.0 do not.
  // Locales 0x409 and 0x809 fall back to the neutral entry.
  struct Case {
    WORD major, minor;
    LCID lcid;
    HRESULT expected;
  } cases[] = {{1, 2, 0x409, S_OK}, {1, 2, 0, S_OK}, {1, 0, 0x809, S_OK}, {1, 3, 0, TYPE_E_LIBNOTREGISTERED},
               {2, 0, 0, TYPE_E_LIBNOTREGISTERED}};
  for (const Case& c : cases) {
    EXPECT_EQ(LoadRegTypeLib(libId, c.major, c.minor, c.lcid, found.out()), c.expected)
        << c.major << "." << c.minor << " " << c.lcid;
    if (c.expected == S_OK) {
      EXPECT_TRUE(found);
    }
  }
  // The registry file is shared by the tests of this process, so the entry is taken out again; the
  // first check above relies on finding none.
  EXPECT_EQ(UnRegisterTypeLib(libId, 1, 2, 0, SYS_WIN64), S_OK);
  EXPECT_EQ(LoadRegTypeLib(libId, 1, 2, 0, found.out()), TYPE_E_LIBNOTREGISTERED);
}

}  // namespace
