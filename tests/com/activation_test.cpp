// ProgID lookup, in-process activation through the registry and a real provider
// library, the class-object table, and ComPtr.
#include <dlfcn.h>

#include <filesystem>
#include <string>

#include <win/registry.h>

#include "com_fixture.h"

namespace {

using namespace com_test;

// No test gives this class an InprocServer32 key, so it can be found only as the target of a
// ProgID or through a registered class object.
constexpr CLSID kSampleClass = platform::makeGuid("0123ABCD-4567-89EF-FEDC-BA9876543210");
// The same id is spelled out as text where tests write registry keys; the two forms have to stay
// equal.
constexpr CLSID kSimulator = platform::makeGuid("2724B5FC-CA6C-4E74-9100-F621CA804CED");

// Creates the key with any missing parents, or opens an existing one, then sets one value; an
// empty name means the key's default value. A failed ASSERT returns from this helper only, so the
// calling test goes on with the failure recorded.
void writeValue(const std::string& path, DWORD type, const void* data, DWORD size,
                const char* name = "") {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size),
            ERROR_SUCCESS);
  RegCloseKey(key);
}
void writeText(const std::string& path, const std::string& text) {
  // The size of a REG_SZ value counts its terminating null, hence the + 1: "abc" is stored as 4
  // bytes.
  writeValue(path, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
}
std::string classKey(const std::string& clsid) { return "CLSID\\" + clsid; }

class Activation : public ::testing::Test {
 protected:
  // Runs before each test, so one that points the simulator's class elsewhere does not depend on
  // what an earlier test left behind.
  void SetUp() override {
    privateRegistry();
    registerSimulator();
  }
};

// Separates the two failures: a ProgID whose key exists but has no CLSID subkey is
// REGDB_E_CLASSNOTREG, while an unknown name, or a CLSID value that is no readable class id, is
// CO_E_CLASSSTRING.
TEST_F(Activation, ProgIdLookup) {
  writeText("Test.Good\\CLSID", "{0123ABCD-4567-89EF-FEDC-BA9876543210}");
  writeText("Test.NoClsid", "a ProgID without a class");
  writeText("Test.BadText\\CLSID", "not a class id");
  DWORD number = 7;
  // A CLSID value of the wrong registry type, to show that its bytes are not taken as text.
  writeValue("Test.Dword\\CLSID", REG_DWORD, &number, sizeof number);

  struct Case {
    const char16_t* progId;
    HRESULT expected;
  } cases[] = {
      {u"Test.Good", S_OK},
      {u"test.GOOD", S_OK},  // registry names ignore case
      {u"Test.Unknown", CO_E_CLASSSTRING},
      {u"Test.NoClsid", REGDB_E_CLASSNOTREG},
      {u"Test.BadText", CO_E_CLASSSTRING},
      {u"Test.Dword", CO_E_CLASSSTRING},
      {u"Test.Good\\CLSID", CO_E_CLASSSTRING},  // a path, not a ProgID
      {u"", CO_E_CLASSSTRING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(std::u16string_view(c.progId)));
    // Starts as a real class id, so a failed lookup passes only if it overwrites the output with
    // CLSID_NULL.
    CLSID clsid = kSimulator;
    EXPECT_EQ(CLSIDFromProgID(c.progId, &clsid), c.expected);
    EXPECT_EQ(clsid, c.expected == S_OK ? kSampleClass : CLSID_NULL);
  }
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(nullptr, &clsid), E_INVALIDARG);
  EXPECT_EQ(CLSIDFromProgID(u"Test.Good", nullptr), E_INVALIDARG);
  // CLSIDFromString takes unbraced text as a ProgID.
  EXPECT_EQ(CLSIDFromString(u"Pelorus.Simulator.1", &clsid), S_OK);
  EXPECT_EQ(clsid, kSimulator);
  EXPECT_EQ(CLSIDFromString(u"Test.Unknown", &clsid), CO_E_CLASSSTRING);
}

TEST_F(Activation, CreateInstanceFailures) {
  pelorus_test::TempDir dir("pelorus-com-lib");
  // Kept in a variable because the table below stores its c_str(); the string has to outlive the
  // loop.
  std::string notElf = dir.write("garbage.so", "this is not a shared library").string();
  struct Case {
    const char* name;
    const char* clsid;
    const char* inprocServer;  // null: no InprocServer32 key
    bool classKey;             // the CLSID key exists
    HRESULT expected;
    // A part of the message is enough, since the loader's full wording is not fixed here.
    std::string loadErrorHas;  // empty: no load error expected
  } cases[] = {
      {"class not registered", "{8A1C0D0E-0000-4000-8000-000000000001}", nullptr, false,
       REGDB_E_CLASSNOTREG, ""},
      {"no InprocServer32", "{8A1C0D0E-0000-4000-8000-000000000002}", nullptr, true,
       REGDB_E_CLASSNOTREG, ""},
      {"library missing", "{8A1C0D0E-0000-4000-8000-000000000003}",
       "/nonexistent/libmissing.so", true, CO_E_DLLNOTFOUND, "libmissing.so"},
      {"not a library", "{8A1C0D0E-0000-4000-8000-000000000004}", notElf.c_str(), true,
       CO_E_DLLNOTFOUND, notElf},
      {"no DllGetClassObject", "{8A1C0D0E-0000-4000-8000-000000000005}", PARTIAL_LIBRARY, true,
       CO_E_ERRORINDLL, "DllGetClassObject"},
      {"empty path", "{8A1C0D0E-0000-4000-8000-000000000006}", "", true, CO_E_DLLNOTFOUND,
       "InprocServer32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text is arbitrary; what counts is that the class key exists. The first case writes
    // neither key, the second only this one.
    if (c.classKey) writeText(classKey(c.clsid), c.name);
    // Tests the pointer, not the text: the "empty path" case has a non-null "" and so does get an
    // InprocServer32 key, with an empty value.
    if (c.inprocServer) writeText(classKey(c.clsid) + "\\InprocServer32", c.inprocServer);
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromString(wide(c.clsid).c_str(), &clsid), S_OK);
    // Starts non-null, so the check below proves that a failed call clears it.
    void* object = &clsid;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              c.expected);
    EXPECT_EQ(object, nullptr);
    if (c.loadErrorHas.empty()) EXPECT_EQ(platform::lastLoadError(), "");
    else EXPECT_NE(platform::lastLoadError().find(c.loadErrorHas), std::string::npos)
        << platform::lastLoadError();
  }
  // The missing library's loader message is kept whole.
  CLSID missing{};
  // The loop ended with the empty path, whose error names InprocServer32, so the missing library
  // has to be tried again to bring its message back.
  CLSIDFromString(u"{8A1C0D0E-0000-4000-8000-000000000003}", &missing);
  void* object = nullptr;
  CoCreateInstance(missing, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object);
  EXPECT_NE(platform::lastLoadError().find("No such file"), std::string::npos);
  // A successful activation clears it.
  EXPECT_TRUE(createSimulator());
  EXPECT_EQ(platform::lastLoadError(), "");
}

TEST_F(Activation, CreateInstanceArguments) {
  void* object = nullptr;
  // With nowhere to put the result the answer is E_POINTER; a context of 0, which names no kind of
  // server, is E_INVALIDARG.
  EXPECT_EQ(CoCreateInstance(kSimulator, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr),
            E_POINTER);
  EXPECT_EQ(CoCreateInstance(kSimulator, nullptr, 0, IID_IUnknown, &object), E_INVALIDARG);
  // Nothing starts a local server: a class only in the registry is not found that way.
  EXPECT_EQ(CoCreateInstance(kSimulator, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &object),
            REGDB_E_CLASSNOTREG);
  ComPtr<IUnknown> outer = createSimulator();
  // COM lets an aggregated object be asked only for IUnknown at creation. That is what is asked
  // here, so the refusal can come only from the outer object.
  EXPECT_EQ(CoCreateInstance(kSimulator, outer.get(), CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
            CLASS_E_NOAGGREGATION);
  // The class is found and loaded, but its object does not offer this interface: E_NOINTERFACE
  // rather than a class error.
  EXPECT_EQ(CoCreateInstance(kSimulator, nullptr, CLSCTX_INPROC_SERVER, IID_ITypeLib, &object),
            E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
}

// COM identity: asking any interface of an object for IUnknown has to give the same pointer. It is
// reached here once from the controller and once from its connection point container, and the two
// are compared.
TEST_F(Activation, ProviderAnswersItsInterfacesWithOneIdentity) {
  ComPtr<IKelController> controller = createSimulator();
  ASSERT_TRUE(controller);
  ComPtr<IDispatch> dispatch;
  ComPtr<IConnectionPointContainer> container;
  ComPtr<IUnknown> viaController, viaContainer;
  EXPECT_EQ(controller.as(dispatch), S_OK);
  EXPECT_EQ(controller.as(container), S_OK);
  EXPECT_EQ(controller.as(viaController), S_OK);
  EXPECT_EQ(container.as(viaContainer), S_OK);
  EXPECT_EQ(viaController, viaContainer);
  ComPtr<IKelRobot> robot;
  EXPECT_EQ(controller.as(robot), E_NOINTERFACE);
  EXPECT_FALSE(robot);
}

// The library stays loaded; it may unload only when none of its objects lives.
TEST_F(Activation, ProviderUnloadCheckFollowsLiveObjects) {
  // Has to come before dlopen: this activation loads the library, and RTLD_NOLOAD gives a handle
  // only for one that is already loaded.
  ComPtr<IKelController> controller = createSimulator();
  void* library = dlopen(PELORUS_SIMULATOR_LIB, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr) << "the provider library is not loaded";
  auto canUnload = reinterpret_cast<LPFNCANUNLOADNOW>(dlsym(library, "DllCanUnloadNow"));
  ASSERT_NE(canUnload, nullptr);
  EXPECT_EQ(canUnload(), S_FALSE);
  // Drops the only reference to the object, after which the library reports that it may unload.
  controller.reset();
  EXPECT_EQ(canUnload(), S_OK);

  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(kSimulator, CLSCTX_INPROC_SERVER, nullptr,
                             IID_PPV_ARGS(factory.out())),
            S_OK);
  // A server lock counts like a live object. Once it is undone the answer is S_OK again although
  // factory is still held, so a reference to the class object alone does not keep this library in
  // use.
  factory->LockServer(TRUE);
  EXPECT_EQ(canUnload(), S_FALSE);
  factory->LockServer(FALSE);
  EXPECT_EQ(canUnload(), S_OK);
  dlclose(library);  // only the reference NOLOAD took
}

// What a ProgID and a class resolve to follows the registry at once, and a library
// replaced on disk is loaded again.
TEST_F(Activation, ResolutionFollowsTheRegistryAndTheLibraryFile) {
  writeText("Test.Moving\\CLSID", "{0123ABCD-4567-89EF-FEDC-BA9876543210}");
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(u"Test.Moving", &clsid), S_OK);
  EXPECT_EQ(clsid, kSampleClass);
  writeText("Test.Moving\\CLSID", "{2724B5FC-CA6C-4E74-9100-F621CA804CED}");
  EXPECT_EQ(CLSIDFromProgID(u"Test.Moving", &clsid), S_OK);
  EXPECT_EQ(clsid, kSimulator);
  ASSERT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, "Test.Moving"), ERROR_SUCCESS);
  EXPECT_EQ(CLSIDFromProgID(u"Test.Moving", &clsid), CO_E_CLASSSTRING);

  // Fetches just the class object and lets go of it on return, so no reference from one step is
  // still held when the library file is replaced in the next.
  auto activate = [] {
    ComPtr<IClassFactory> factory;
    return CoGetClassObject(kSimulator, CLSCTX_INPROC_SERVER, nullptr,
                            IID_PPV_ARGS(factory.out()));
  };
  ASSERT_EQ(activate(), S_OK);
  // The class now names a copy of a library without the entry, then the provider's
  // library put in its place, then the first one again.
  const std::filesystem::path library = privateRegistry().file("replaced.so");
  // Copies beside the target and then renames over it. The rename puts a new file under the old
  // name and leaves the old file's contents alone; copying straight onto the target would change a
  // file that may still be mapped into the process.
  auto putInPlace = [&](const char* from) {
    const std::filesystem::path next = privateRegistry().file("next.so");
    std::filesystem::copy_file(from, next, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(next, library);
  };
  putInPlace(PARTIAL_LIBRARY);
  // The registry is written once; the following changes of result come from the file alone, under
  // an unchanged path.
  writeText(classKey("{2724B5FC-CA6C-4E74-9100-F621CA804CED}") + "\\InprocServer32",
            library.string());
  EXPECT_EQ(activate(), CO_E_ERRORINDLL);
  putInPlace(PELORUS_SIMULATOR_LIB);
  EXPECT_EQ(activate(), S_OK);
  // A second activation with the file unchanged has to succeed as well.
  EXPECT_EQ(activate(), S_OK);
  putInPlace(PARTIAL_LIBRARY);
  EXPECT_EQ(activate(), CO_E_ERRORINDLL);
  // Points the class back at the provider's own library, and the result has to follow although the
  // last activation failed.
  registerSimulator();
  EXPECT_EQ(activate(), S_OK);
}

// A class factory of the test's own, counting its references and creations.
class TestFactory final : public IClassFactory {
 public:
  // Answers for the two interfaces of a class factory and adds a reference on success, so each
  // pointer handed out needs one Release.
  STDMETHOD(QueryInterface)(REFIID iid, void** object) override {
    if (iid != IID_IUnknown && iid != IID_IClassFactory) {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    *object = this;
    AddRef();
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  // Nothing is deleted at zero: the tests keep these objects on the stack and read refs
  // afterwards.
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  // The outer object is ignored. QueryInterface adds the caller's reference, so releasing the
  // "product" lowers the factory's own count.
  STDMETHOD(CreateInstance)(IUnknown*, REFIID iid, void** object) override {
    ++created;
    return QueryInterface(iid, object);  // the factory stands in for its product
  }
  STDMETHOD(LockServer)(BOOL) override { return S_OK; }

  // Starts at 1 for the test's own reference, so a count of 1 at the end means that everything
  // else was given back.
  ULONG refs = 1;
  int created = 0;
};

// The simulator's class is in the registry as well, so getting the test's factory shows that the
// class-object table is asked first.
TEST_F(Activation, RegisteredClassObjectsComeFirst) {
  TestFactory factory;
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kSimulator, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                  &cookie),
            S_OK);
  EXPECT_NE(cookie, 0u);
  EXPECT_EQ(factory.refs, 2u);  // the table holds one reference
  {
    // The inner scope releases the object before the revoke. As the object is the factory itself,
    // a longer life would leave refs at 2 instead of 1 below.
    ComPtr<IUnknown> object;
    ASSERT_EQ(CoCreateInstance(kSimulator, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(object.out())),
              S_OK);
    EXPECT_EQ(object.get(), static_cast<IUnknown*>(&factory));
    EXPECT_EQ(factory.created, 1);
  }
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(factory.refs, 1u);
  // A cookie is good for one revoke; the second finds no registration.
  EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
  // The registry's class is found again.
  ComPtr<IKelController> controller = createSimulator();
  EXPECT_TRUE(controller);
  // Still 1: the activation after the revoke did not go through the test's factory.
  EXPECT_EQ(factory.created, 1);
}

// Each case registers a factory with one context and set of flags, then asks for the class with
// another context. As kSampleClass has no server in the registry, a registration that does not
// match ends in REGDB_E_CLASSNOTREG.
TEST_F(Activation, ClassObjectContextsAndFlags) {
  struct Case {
    const char* name;
    // The context given at registration; asked, below, is the one given to the lookup.
    DWORD context;
    DWORD flags;
    DWORD asked;
    bool found;
  } cases[] = {
      {"local multiple-use serves in-process too", CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
       CLSCTX_INPROC_SERVER, true},
      {"local multi-separate does not", CLSCTX_LOCAL_SERVER, REGCLS_MULTI_SEPARATE,
       CLSCTX_INPROC_SERVER, false},
      {"local multi-separate serves local", CLSCTX_LOCAL_SERVER, REGCLS_MULTI_SEPARATE,
       CLSCTX_LOCAL_SERVER, true},
      {"in-process does not serve local", CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
       CLSCTX_LOCAL_SERVER, false},
      {"suspended is hidden", CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED,
       CLSCTX_ALL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new factory each round, so the count checked at the end belongs to this case alone.
    TestFactory factory;
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(kSampleClass, &factory, c.context, c.flags, &cookie), S_OK);
    ComPtr<IClassFactory> found;
    EXPECT_EQ(CoGetClassObject(kSampleClass, c.asked, nullptr, IID_PPV_ARGS(found.out())),
              c.found ? S_OK : REGDB_E_CLASSNOTREG);
    EXPECT_EQ(found.get(), c.found ? &factory : nullptr);
    // Both references have to go before the count is checked: the one the lookup gave, here, and
    // the table's, by the revoke.
    found.reset();
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(factory.refs, 1u);
  }
}

// A single-use class object answers one lookup and is then hidden; a suspended one is hidden until
// CoResumeClassObjects. Both use the same class, so the single-use one has to be spent before the
// suspended one is tested.
TEST_F(Activation, SingleUseAndSuspendedClassObjects) {
  TestFactory single, suspended;
  DWORD singleCookie = 0, suspendedCookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kSampleClass, &single, CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE,
                                  &singleCookie),
            S_OK);
  void* object = nullptr;
  ASSERT_EQ(CoGetClassObject(kSampleClass, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &object),
            S_OK);
  // The lookup returned a raw pointer with a reference of its own. It is given back by hand here,
  // as no ComPtr holds it.
  single.Release();
  EXPECT_EQ(CoGetClassObject(kSampleClass, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &object),
            REGDB_E_CLASSNOTREG);  // one use only

  ASSERT_EQ(CoRegisterClassObject(kSampleClass, &suspended, CLSCTX_LOCAL_SERVER,
                                  REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &suspendedCookie),
            S_OK);
  EXPECT_EQ(CoGetClassObject(kSampleClass, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &object),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoResumeClassObjects(), S_OK);
  ASSERT_EQ(CoGetClassObject(kSampleClass, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &object),
            S_OK);
  EXPECT_EQ(object, static_cast<IClassFactory*>(&suspended));
  suspended.Release();
  // The cookie stays valid after the single use, so the registration still has to be revoked.
  EXPECT_EQ(CoRevokeClassObject(singleCookie), S_OK);
  EXPECT_EQ(CoRevokeClassObject(suspendedCookie), S_OK);
  // One reference is left to each factory, the one it started with: 1 + 1.
  EXPECT_EQ(single.refs + suspended.refs, 2u);
}

TEST_F(Activation, RegisterClassObjectArguments) {
  TestFactory factory;
  // Not zero at the start, so the check after the first refusal shows that the call clears the
  // cookie.
  DWORD cookie = 5;
  EXPECT_EQ(CoRegisterClassObject(kSampleClass, nullptr, CLSCTX_INPROC_SERVER, 0, &cookie),
            E_INVALIDARG);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(CoRegisterClassObject(kSampleClass, &factory, CLSCTX_INPROC_SERVER, 0, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(CoRegisterClassObject(kSampleClass, &factory, 0, 0, &cookie), E_INVALIDARG);
  EXPECT_EQ(CoRegisterClassObject(kSampleClass, &factory, CLSCTX_INPROC_SERVER, 0x100, &cookie),
            E_INVALIDARG);
  // None of the refused registrations may keep a reference to the factory.
  EXPECT_EQ(factory.refs, 1u);
}

// ComPtr over a counting object of the test's own.
struct Counted final : IUnknown {
  STDMETHOD(QueryInterface)(REFIID iid, void** object) override {
    *object = iid == IID_IUnknown ? this : nullptr;
    // Only a successful query adds a reference; a refused one leaves the count and gives null.
    if (*object) AddRef();
    return *object ? S_OK : E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  // As with TestFactory, reaching zero deletes nothing, so the test can still read the count.
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  ULONG refs = 1;
};

TEST(ComPtrHolder, OwnsExactlyOneReference) {
  // Declared outside the block so that both outlive the holders that release them at its end.
  Counted a, b;
  {
    ComPtr<IUnknown> p(&a);  // adopts the reference the object came with
    EXPECT_EQ(a.refs, 1u);
    ComPtr<IUnknown> copy = p;
    EXPECT_EQ(a.refs, 2u);
    // A move hands the reference over without touching the count, which is why a stays at 2 and
    // copy ends up empty.
    ComPtr<IUnknown> moved = std::move(copy);
    EXPECT_EQ(a.refs, 2u);
    EXPECT_FALSE(copy);
    moved = ComPtr<IUnknown>::duplicate(&b);  // releases a, takes a new one on b
    EXPECT_EQ(a.refs, 1u);
    EXPECT_EQ(b.refs, 2u);
    *moved.out() = &a;  // out() released b first
    // Writing through out() stores a bare pointer and adds nothing, but moved will own a
    // reference, so one is supplied by hand: a goes from 1 to 2.
    a.AddRef();
    EXPECT_EQ(b.refs, 1u);
    // Gives the pointer and its reference to the caller and leaves the holder empty, so the
    // Release that follows is the caller's duty and brings a back to 1.
    IUnknown* raw = moved._retn();
    EXPECT_FALSE(moved);
    raw->Release();
    EXPECT_EQ(a.refs, 1u);
    ComPtr<IUnknown> self;
    // The query adds a reference for self, so p and self hold one each.
    EXPECT_EQ(p.as(self), S_OK);
    EXPECT_EQ(a.refs, 2u);
  }
  // Zero and not 1, because p adopted the reference a was created with instead of adding its own;
  // b was only duplicated and keeps its first.
  EXPECT_EQ(a.refs, 0u);  // p and self released theirs
  EXPECT_EQ(b.refs, 1u);
  ComPtr<IUnknown> empty, result;
  // An empty holder has no object to query, and answers with an error instead of calling through
  // null.
  EXPECT_EQ(empty.as(result), E_POINTER);
}

}  // namespace
