// Fake provider objects for servant tests. Each counts its constructions and releases
// (so a test sees that a servant released what it owned) and the calls it received;
// the result of the next call and the values it hands out are set by the test.
#pragma once

#include <kel/kel_provider.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <win/com_object.h>
#include <win/holders.h>

namespace fake {

// Stands in for provider objects behind their COM interfaces. A test sets the result and the
// values on an object, lets the code under test call it, and then reads back what was recorded.
// The Object template holds that state and the helpers; the concrete fakes are thin methods that
// store arguments with keep and answer through record, giveText or giveValue. This counter covers
// all fakes together, children handed out by Robot included, so tests compare it with an earlier
// reading instead of with zero.
inline std::atomic<int> liveObjects{0};

// The lock guards the recorded lists while methods add to them. The settings are read without it,
// and the lists are public, so a test sets the former before calls start and reads the latter once
// they have ended.
template <class Interface>
class Object : public ComObject<Interface> {
 public:
  Object() { ++liveObjects; }
  ~Object() override { --liveObjects; }

  // What the next calls return, and what each call saw.
  HRESULT result = S_OK;
  std::u16string text = u"fake";
  // Text getters then hand out a null BSTR while still returning result, so success with no string
  // can be tried.
  bool nullText = false;
  VariantVar value;
  std::vector<std::string> calls;
  std::vector<VariantVar> received;  // VARIANT arguments, copied
  // Runs in step with receivedTexts, index by index. It is needed because a null and an empty BSTR
  // both leave an empty text there.
  std::vector<bool> receivedNull;  // BSTR arguments: null or not, and their text
  std::vector<std::u16string> receivedTexts;

 protected:
  // The result is not used up: it answers each later call too, until the test changes it.
  HRESULT record(const char* call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
    return result;
  }
  void keep(BSTR s) {
    std::lock_guard lock(mutex);
    receivedNull.push_back(s == nullptr);
    receivedTexts.emplace_back(s ? std::u16string(s, SysStringLen(s)) : u"");
  }
  // VariantCopy duplicates a string the VARIANT holds, so the record stays valid after the caller
  // frees its argument.
  void keep(const VARIANT& v) {
    std::lock_guard lock(mutex);
    VariantVar copy;
    VariantCopy(copy.out(), &v);
    received.push_back(std::move(copy));
  }
  // The output is filled even when result is a failure, so a caller that must free what it was
  // given can be tested on that path too. The new BSTR belongs to the caller.
  HRESULT giveText(const char* call, BSTR* out) {
    HRESULT hr = record(call);
    *out = nullText ? nullptr : SysAllocStringLen(text.data(), UINT(text.size()));
    return hr;
  }
  HRESULT giveValue(const char* call, VARIANT* out) {
    HRESULT hr = record(call);
    // VariantCopy clears its destination first, and the caller's VARIANT may be uninitialised, so
    // it has to be made empty before the copy.
    VariantInit(out);
    VariantCopy(out, value.get());
    return hr;
  }

 private:
  std::mutex mutex;
};

class Message : public Object<IKelMessage> {
 public:
  STDMETHOD(get_DateTime)(VARIANT* out) override { return giveValue("get_DateTime", out); }
  STDMETHOD(get_Description)(BSTR* out) override { return giveText("get_Description", out); }
  STDMETHOD(get_Destination)(BSTR* out) override { return giveText("get_Destination", out); }
  STDMETHOD(get_Number)(LONG* out) override {
    *out = 5;
    return record("get_Number");
  }
  STDMETHOD(get_Source)(BSTR* out) override { return giveText("get_Source", out); }
  STDMETHOD(get_Value)(VARIANT* out) override { return giveValue("get_Value", out); }
  STDMETHOD(Clear)() override { return record("Clear"); }
  // The argument is stored before the result is decided, so it can be checked even when the call
  // is set to fail.
  STDMETHOD(Reply)(VARIANT v) override {
    keep(v);
    return record("Reply");
  }
};

class Variable : public Object<IKelVariable> {
 public:
  STDMETHOD(get_Name)(BSTR* out) override { return giveText("get_Name", out); }
  // A fixed number, different from the 7 of get_Microsecond, so that a mix-up of the two getters
  // shows.
  STDMETHOD(get_Type)(LONG* out) override {
    *out = 42;
    return record("get_Type");
  }
  STDMETHOD(get_DateTime)(VARIANT* out) override { return giveValue("get_DateTime", out); }
  STDMETHOD(get_Help)(BSTR* out) override { return giveText("get_Help", out); }
  STDMETHOD(get_Value)(VARIANT* out) override { return giveValue("get_Value", out); }
  STDMETHOD(put_Value)(VARIANT v) override {
    keep(v);
    return record("put_Value");
  }
  STDMETHOD(get_Id)(VARIANT* out) override { return giveValue("get_Id", out); }
  STDMETHOD(put_Id)(VARIANT v) override {
    keep(v);
    return record("put_Id");
  }
  STDMETHOD(get_Microsecond)(LONG* out) override {
    *out = 7;
    return record("get_Microsecond");
  }
};

class Robot : public Object<IKelRobot> {
 public:
  // Each GetVariable hands out a new fake variable named after the request.
  bool nullChild = false;

  STDMETHOD(get_Name)(BSTR* out) override { return giveText("get_Name", out); }
  STDMETHOD(get_Type)(LONG* out) override {
    *out = 1;
    return record("get_Type");
  }
  STDMETHOD(get_Help)(BSTR* out) override { return giveText("get_Help", out); }
  STDMETHOD(GetVariableNames)(BSTR option, VARIANT* out) override {
    keep(option);
    return giveValue("GetVariableNames", out);
  }
  STDMETHOD(get_Id)(VARIANT* out) override { return giveValue("get_Id", out); }
  STDMETHOD(put_Id)(VARIANT v) override {
    keep(v);
    return record("put_Id");
  }
  // Adds two texts, the name and then the option, but one entry in calls, so indexes in the two
  // lists do not match. The child takes the requested name as its text and starts with result
  // S_OK, whatever this robot's result is. Its first reference passes to the caller.
  STDMETHOD(GetVariable)(BSTR name, BSTR option, IKelVariable** out) override {
    keep(name);
    keep(option);
    HRESULT hr = record("GetVariable");
    *out = nullptr;
    // With nullChild set the call succeeds and still gives a null pointer, a case the caller has
    // to handle apart from a failure.
    if (SUCCEEDED(hr) && !nullChild) {
      auto* variable = new Variable;
      variable->text = name ? std::u16string(name, SysStringLen(name)) : u"";
      *out = variable;
    }
    return hr;
  }
  STDMETHOD(Execute)(BSTR command, VARIANT param, VARIANT* out) override {
    keep(command);
    keep(param);
    return giveValue("Execute", out);
  }
  STDMETHOD(Accelerate)(LONG, FLOAT, FLOAT) override { return record("Accelerate"); }
  STDMETHOD(Change)(BSTR option) override {
    keep(option);
    return record("Change");
  }
  STDMETHOD(Chuck)(BSTR) override { return record("Chuck"); }
  STDMETHOD(Drive)(LONG, FLOAT value, BSTR) override {
    lastFloat = value;
    return record("Drive");
  }
  STDMETHOD(GoHome)() override { return record("GoHome"); }
  STDMETHOD(Halt)(BSTR) override { return record("Halt"); }
  STDMETHOD(Hold)(BSTR) override { return record("Hold"); }
  STDMETHOD(Move)(LONG number, VARIANT data, BSTR) override {
    lastLong = number;
    keep(data);
    return record("Move");
  }
  // Stores two values in received, a before b; the FLOAT and the option are dropped.
  STDMETHOD(Rotate)(VARIANT a, FLOAT, VARIANT b, BSTR) override {
    keep(a);
    keep(b);
    return record("Rotate");
  }
  STDMETHOD(Speed)(LONG, FLOAT) override { return record("Speed"); }
  STDMETHOD(Unchuck)(BSTR) override { return record("Unchuck"); }
  STDMETHOD(Unhold)(BSTR) override { return record("Unhold"); }

  // Holds the value of the latest Drive only, as lastLong does for Move; both are written outside
  // the lock.
  float lastFloat = 0;
  LONG lastLong = 0;
};

// A controller with no connection point: it connects and disconnects, answers its name,
// and has none of the children; Disconnect calls are counted.
class Controller : public Object<IKelController> {
 public:
  // Static because a controller made through a class factory is out of the test's reach and may be
  // gone when the count is read.
  inline static std::atomic<int> disconnects{0};  // of every fake controller

  STDMETHOD(get_Name)(BSTR* out) override { return giveText("get_Name", out); }
  STDMETHOD(get_Type)(LONG* out) override {
    *out = 1;
    return record("get_Type");
  }
  STDMETHOD(GetExtensionNames)(BSTR, VARIANT* out) override { return giveValue("GetExtensionNames", out); }
  STDMETHOD(GetFileNames)(BSTR, VARIANT* out) override { return giveValue("GetFileNames", out); }
  STDMETHOD(get_Help)(BSTR* out) override { return giveText("get_Help", out); }
  STDMETHOD(GetRobotNames)(BSTR, VARIANT* out) override { return giveValue("GetRobotNames", out); }
  STDMETHOD(GetTaskNames)(BSTR, VARIANT* out) override { return giveValue("GetTaskNames", out); }
  STDMETHOD(GetVariableNames)(BSTR, VARIANT* out) override { return giveValue("GetVariableNames", out); }
  STDMETHOD(GetCommandNames)(BSTR, VARIANT* out) override { return giveValue("GetCommandNames", out); }
  STDMETHOD(get_Id)(VARIANT* out) override { return giveValue("get_Id", out); }
  STDMETHOD(put_Id)(VARIANT) override { return record("put_Id"); }
  STDMETHOD(Connect)(BSTR, BSTR) override { return record("Connect"); }
  STDMETHOD(Disconnect)() override {
    ++disconnects;
    return record("Disconnect");
  }
  STDMETHOD(GetExtension)(BSTR, BSTR, IKelExtension** out) override { return none(out); }
  STDMETHOD(GetFile)(BSTR, BSTR, IKelFile** out) override { return none(out); }
  STDMETHOD(GetRobot)(BSTR, BSTR, IKelRobot** out) override { return none(out); }
  STDMETHOD(GetTask)(BSTR, BSTR, IKelTask** out) override { return none(out); }
  STDMETHOD(GetVariable)(BSTR, BSTR, IKelVariable** out) override { return none(out); }
  STDMETHOD(GetCommand)(BSTR, BSTR, IKelCommand** out) override { return none(out); }
  STDMETHOD(Execute)(BSTR, VARIANT, VARIANT* out) override { return giveValue("Execute", out); }

 private:
  // Clears the output because a COM caller may look at the pointer after a failure. These calls
  // skip record, so they do not appear in calls and the result setting has no effect on them.
  template <class Child>
  static HRESULT none(Child** out) {
    *out = nullptr;
    return E_NOTIMPL;
  }
};

}  // namespace fake
