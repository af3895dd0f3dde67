// The identities the program's code uses are the ones its type library describes: the
// event sink's IDispatch finds the library by the module's identity and the interface
// by IID_IEventSink, and registration writes the class the library names.
#include <gtest/gtest.h>

#include <string>

#include <win/com_ptr.h>
#include <win/typelib.h>

#include "host/service_module.h"

namespace {

TEST(TypeLibrary, DescribesTheIdentitiesTheProgramUses) {
  std::string path = PELORUS_SOURCE_DIR "/host/resources/pelorus.typelib";
  ComPtr<ITypeLib> lib;
  ASSERT_EQ(LoadTypeLib(std::u16string(path.begin(), path.end()).c_str(), lib.out()), S_OK);
  TLIBATTR* attr = nullptr;
  ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
  ASSERT_NE(serviceModule.typeLibraryId, nullptr);
  EXPECT_EQ(attr->guid, *serviceModule.typeLibraryId);
  EXPECT_EQ(attr->wMajorVerNum, 1);
  EXPECT_EQ(attr->wMinorVerNum, 0);
  lib->ReleaseTLibAttr(attr);

  ComPtr<ITypeInfo> info;
  EXPECT_EQ(lib->GetTypeInfoOfGuid(IID_IEventSink, info.out()), S_OK);
  EXPECT_EQ(lib->GetTypeInfoOfGuid(CLSID_EventSink, info.out()), S_OK);
}

}  // namespace
