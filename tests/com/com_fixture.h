// What the COM and simulator tests share: a registry file of the process's own, the
// simulator registered by the real pelorus-regsvr, and small BSTR/VARIANT helpers.
#pragma once

#include <stdlib.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kel/kel_provider.h>
#include <win/com_ptr.h>
#include <win/holders.h>

#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"

namespace com_test {

// Set before the first registry call of the process; every test of it shares the file,
// and the simulator's files directory.
inline const pelorus_test::TempDir& privateRegistry() {
  static pelorus_test::TempDir dir("pelorus-com");
  static bool set = setenv("PELORUS_REGISTRY", dir.file("registry.db").c_str(), 1) == 0 &&
                    setenv("PELORUS_SIMULATOR_FILES", dir.file("files").c_str(), 1) == 0;
  (void)set;
  return dir;
}

inline pelorus_test::ProcessResult regsvr(std::vector<std::string> args) {
  privateRegistry();
  args.insert(args.begin(), PELORUS_REGSVR_EXE);
  return pelorus_test::runProcess(std::move(args));
}

inline void registerSimulator() {
  pelorus_test::ProcessResult r = regsvr({PELORUS_SIMULATOR_LIB});
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

inline std::u16string wide(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }
inline std::string narrow(std::u16string_view text) { return {text.begin(), text.end()}; }
inline std::string narrow(BSTR text) {
  return text ? narrow(std::u16string_view(text, SysStringLen(text))) : "<null>";
}
inline BstrVar bstr(const std::string& ascii) { return BstrVar(SysAllocString(wide(ascii).c_str())); }

inline VariantVar i4(LONG value) {
  VariantVar v;
  v->vt = VT_I4;
  v->lVal = value;
  return v;
}

inline VariantVar text(const std::string& ascii) {
  VariantVar v;
  v->vt = VT_BSTR;
  v->bstrVal = SysAllocString(wide(ascii).c_str());
  return v;
}

// The strings of a one-dimensional VT_ARRAY|VT_BSTR, as ASCII.
inline std::vector<std::string> strings(const VARIANT& v) {
  std::vector<std::string> out;
  if (v.vt != (VT_ARRAY | VT_BSTR) || !v.parray) return out;
  LONG low = 0, high = -1;
  SafeArrayGetLBound(v.parray, 1, &low);
  SafeArrayGetUBound(v.parray, 1, &high);
  for (LONG i = low; i <= high; ++i) {
    BstrVar item;
    SafeArrayGetElement(v.parray, &i, item.out());
    out.push_back(narrow(item.in()));
  }
  return out;
}

inline ComPtr<IKelController> createSimulator() {
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(u"Pelorus.Simulator", &clsid), S_OK);
  ComPtr<IKelController> controller;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER,
                             IID_PPV_ARGS(controller.out())),
            S_OK)
      << platform::lastLoadError();
  return controller;
}

// Execute(command, param): its HRESULT (it compares as one) and its result.
struct Executed {
  HRESULT hr;
  VariantVar result;
  operator HRESULT() const { return hr; }
  friend void PrintTo(const Executed& e, std::ostream* os) { *os << e.hr; }
};

inline Executed execute(IKelController* controller, const std::string& command,
                        const VariantVar& param = VariantVar()) {
  BstrVar c = bstr(command);
  Executed e{S_OK, VariantVar()};
  e.hr = controller->Execute(c.in(), param.in(), e.result.out());
  return e;
}

}  // namespace com_test
