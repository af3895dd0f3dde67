// The objects a controller hands out: variables, robots, tasks, commands, extensions.
// Each is a view of a part of its controller's World, so every hand-out is a new object
// and two objects of one name act on the same thing. Calls are logged and scripted as
// "Kind.Method" (Robot.Move, Variable.get_Value, ...). Safe on any thread.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <kel/kel_provider.h>

#include "call.h"
#include "object.h"
#include "world.h"

namespace sim {

// A name or help a child shows without a copy of its own: static text, or text of a part
// of the world that the child keeps alive (its World, its VariableData). A temporary
// string would not outlive the child, so it does not convert. The conversions are implicit
// so that a kind passes its texts as they are.
class KeptText {
 public:
  KeptText(const char16_t* text) : text_(text) {}
  KeptText(std::u16string_view text) : text_(text) {}
  KeptText(const std::u16string& text) : text_(text) {}
  KeptText(std::u16string&&) = delete;
  operator std::u16string_view() const { return text_; }

 private:
  std::u16string_view text_;
};

// The attribute block every kind but the message has.
template <class I>
class Child : public Object<I> {
 public:
  STDMETHOD(get_Name)(BSTR* out) override { return call(u"get_Name").bstr(out, name_); }
  STDMETHOD(get_Type)(LONG* out) override { return call(u"get_Type").number(out, type_); }
  STDMETHOD(get_Help)(BSTR* out) override { return call(u"get_Help").bstr(out, help_); }
  STDMETHOD(get_Id)(VARIANT* out) override {
    return call(u"get_Id").variant(out, [&](VARIANT* v) { return id_.get(v); });
  }
  STDMETHOD(put_Id)(VARIANT id) override {
    return call(u"put_Id", id).none([&] { return id_.put(id); });
  }

 protected:
  // A kind whose help is made of its part's texts passes no help and overrides get_Help
  // with helpOf: the text is made when asked, not kept by every object handed out.
  Child(const char16_t* kind, KeptText name, LONG type, KeptText help, IdSlot& id)
      : kind_(kind), name_(name), type_(type), help_(help), id_(id) {}

  template <class... Args>
  Call call(std::u16string_view method, const Args&... args) {
    return Call(MethodName(kind_, method), args...);
  }
  template <std::size_t N, class... Args>
  Call call(const char16_t (&method)[N], const Args&... args) {  // a literal, not counted
    return call(std::u16string_view(method, N - 1), args...);
  }
  HRESULT helpOf(BSTR* out, std::initializer_list<std::u16string_view> parts) {
    return call(u"get_Help").bstrWith(out, [&](BSTR* o) {
      std::u16string help;
      for (std::u16string_view part : parts) help += part;
      return makeBstr(help, o);
    });
  }

 private:
  const std::u16string_view kind_;  // static text
  const std::u16string_view name_;
  const LONG type_;
  const std::u16string_view help_;
  IdSlot& id_;
};

// A kind that owns variables and executes commands; Execute answers with a copy of its
// param unless the kind does more.
template <class I>
class Owner : public Child<I> {
 public:
  STDMETHOD(GetVariableNames)(BSTR option, VARIANT* out) override {
    return this->call(u"GetVariableNames", option).variant(out, [&](VARIANT* v) {
      return variables_.names(v);
    });
  }
  STDMETHOD(GetVariable)(BSTR name, BSTR option, IKelVariable** out) override {
    return this->call(u"GetVariable", name, option).child(out, [&](IKelVariable** o) {
      return variables_.handOut(name, o);
    });
  }
  STDMETHOD(Execute)(BSTR command, VARIANT param, VARIANT* out) override {
    return this->call(u"Execute", command, param).variant(out, [&](VARIANT* v) {
      return perform(command, param, v);
    });
  }

 protected:
  Owner(const char16_t* kind, KeptText name, LONG type, KeptText help, IdSlot& id,
        const VariableList& variables)
      : Child<I>(kind, name, type, help, id), variables_(variables) {}
  virtual HRESULT perform(BSTR, const VARIANT& param, VARIANT* out) {
    return VariantCopy(out, &param);
  }

 private:
  const VariableList& variables_;
};

class Variable final : public Child<IKelVariable> {
 public:
  explicit Variable(VariablePtr data);

  STDMETHOD(get_DateTime)(VARIANT* dateTime) override;
  STDMETHOD(get_Value)(VARIANT* value) override;
  STDMETHOD(put_Value)(VARIANT value) override;
  STDMETHOD(get_Microsecond)(LONG* microsecond) override;

 private:
  const VariablePtr data_;
};

// Motions (Move, Rotate, Drive, GoHome) change the position at once and raise "NAME
// motion ended" from the event thread; they are refused with kBusy while the robot is
// held or halted. Move takes 1 to 6 numbers for the first axes (Number is the motion
// kind, kept by no one); Rotate turns the axis numbered Data1 by Value degrees; Drive
// moves axis Number by Value.
class Robot final : public Owner<IKelRobot> {
 public:
  Robot(std::shared_ptr<World> world, RobotData& data);

  STDMETHOD(get_Help)(BSTR* help) override;
  STDMETHOD(Accelerate)(LONG number, FLOAT value1, FLOAT value2) override;
  STDMETHOD(Change)(BSTR option) override;
  STDMETHOD(Chuck)(BSTR option) override;
  STDMETHOD(Drive)(LONG number, FLOAT value, BSTR option) override;
  STDMETHOD(GoHome)() override;
  STDMETHOD(Halt)(BSTR option) override;
  STDMETHOD(Hold)(BSTR option) override;
  STDMETHOD(Move)(LONG number, VARIANT data, BSTR option) override;
  STDMETHOD(Rotate)(VARIANT data1, FLOAT value, VARIANT data2, BSTR option) override;
  STDMETHOD(Speed)(LONG number, FLOAT value) override;
  STDMETHOD(Unchuck)(BSTR option) override;
  STDMETHOD(Unhold)(BSTR option) override;

 private:
  // Runs a motion on the position if the robot may move, then reports its end.
  HRESULT motion(const std::function<HRESULT(std::vector<double>& axes)>& step);
  HRESULT setState(const char16_t* state);

  const std::shared_ptr<World> world_;
  RobotData& data_;
};

// Start, Stop and Delete change the state variable and raise "NAME STATE" from the
// event thread when it changes; a deleted task refuses Start and Stop with kNotFound
// (a second Delete has nothing left to do).
class Task final : public Owner<IKelTask> {
 public:
  Task(std::shared_ptr<World> world, TaskData& data);

  STDMETHOD(get_Help)(BSTR* help) override;
  STDMETHOD(get_FileName)(BSTR* fileName) override;
  STDMETHOD(Delete)(BSTR option) override;
  STDMETHOD(Start)(LONG mode, BSTR option) override;
  STDMETHOD(Stop)(LONG mode, BSTR option) override;

 private:
  HRESULT change(const char16_t* state, std::optional<LONG> mode);

  const std::shared_ptr<World> world_;
  TaskData& data_;
};

// Execute with mode 0 completes at once (state Done); any other mode starts it (state
// Running) until Cancel (Cancelled) or until its timeout has passed (TimedOut).
class Command final : public Child<IKelCommand> {
 public:
  Command(std::shared_ptr<World> world, CommandData& data);

  STDMETHOD(get_Help)(BSTR* help) override;
  STDMETHOD(get_Parameters)(VARIANT* parameters) override;
  STDMETHOD(put_Parameters)(VARIANT parameters) override;
  STDMETHOD(get_State)(LONG* state) override;
  STDMETHOD(get_Timeout)(LONG* timeout) override;
  STDMETHOD(put_Timeout)(LONG timeout) override;
  STDMETHOD(Cancel)() override;
  STDMETHOD(Execute)(LONG mode, VARIANT* result) override;

 private:
  const std::shared_ptr<World> world_;
  CommandData& data_;
};

// Execute keeps the command in lastCommand, counts it in executions and answers with a
// copy of its param.
class Extension final : public Owner<IKelExtension> {
 public:
  Extension(std::shared_ptr<World> world, ExtensionData& data);

 private:
  HRESULT perform(BSTR command, const VARIANT& param, VARIANT* out) override;

  const std::shared_ptr<World> world_;
  ExtensionData& data_;
};

}  // namespace sim
