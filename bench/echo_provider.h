// A provider extension whose Execute copies its param into the result, as a provider
// that echoes does: what the codec benchmarks put behind the gateway's extension servant,
// in a server process of their own.
#pragma once

#include <kel/kel_provider.h>
#include <win/com_object.h>
#include <win/oleauto.h>

#include <vector>

#include "bench_support.h"
#include "objects/extension_servant.h"

namespace bench {

class EchoProvider final : public ComObject<IKelExtension> {
 public:
  STDMETHOD(get_Name)(BSTR* out) override {
    *out = SysAllocString(u"echo");
    return S_OK;
  }
  STDMETHOD(get_Type)(LONG* out) override {
    *out = 0;
    return S_OK;
  }
  STDMETHOD(get_Help)(BSTR* out) override { return get_Name(out); }
  STDMETHOD(GetVariableNames)(BSTR, VARIANT* out) override {
    VariantInit(out);
    return S_OK;
  }
  STDMETHOD(get_Id)(VARIANT* out) override {
    VariantInit(out);
    return S_OK;
  }
  STDMETHOD(put_Id)(VARIANT) override { return S_OK; }
  STDMETHOD(GetVariable)(BSTR, BSTR, IKelVariable**) override { return E_NOTIMPL; }
  STDMETHOD(Execute)(BSTR, VARIANT param, VARIANT* result) override {
    VariantInit(result);
    return VariantCopy(result, &param);
  }
};

// The ORBs' message limit in the echo benchmarks: a 1,000,000-element echo is 24 MB.
constexpr const char* kMaxMessage = "100000000";

// A server process serving one EchoProvider through the gateway's extension servant.
inline ServerProcess startEchoServer() {
  return startServer(
      [] {
        return std::vector<CORBA::Object_ptr>{
            ExtensionServant::handOut(ComPtr<IKelExtension>(new EchoProvider), nullptr)};
      },
      {"-ORBgiopMaxMsgSize", kMaxMessage});
}

}  // namespace bench
