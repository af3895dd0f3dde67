// Fixtures that prove a test freed every BSTR and array it made, and an IUnknown that
// counts its references.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <win/oleauto.h>

// A BSTR's UTF-16 units, its embedded nulls included; "<null>" for a null BSTR.
inline std::u16string units(BSTR s) {
  return s == nullptr ? u"<null>" : std::u16string(s, SysStringLen(s));
}

template <class Base = ::testing::Test>
class NoLeaks : public Base {
 protected:
  void SetUp() override {
    strings_ = platform::liveStrings();
    arrays_ = platform::liveArrays();
  }
  void TearDown() override {
    EXPECT_EQ(platform::liveStrings(), strings_) << "BSTRs left alive";
    EXPECT_EQ(platform::liveArrays(), arrays_) << "arrays left alive";
  }

 private:
  long strings_ = 0;
  long arrays_ = 0;
};

struct CountedUnknown final : IUnknown {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  ULONG refs = 1;
};
