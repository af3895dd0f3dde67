// One provider method call: it is logged for "sim.calls" as method(arg, ...), takes the
// answer a test scripted for the method, and otherwise answers the normal way. A message
// that a test asked to raise inside the call is raised when the call ends, before the
// method returns to its caller.
//
//   return Call(u"GetRobotNames", option).variant(names, [&](VARIANT* v) { ... });
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "script.h"
#include "values.h"

namespace sim {

// Raises one message to every advised sink, on this thread or from a new one joined
// before it returns (messages.cpp).
void raiseInCall(std::u16string_view method, RaiseFrom from);

class Call {
 public:
  template <class... Args>
  explicit Call(MethodName method, const Args&... args)
      : Call(Entered{method, enter(method, args...)}) {}
  ~Call() {
    if (raise_) raiseInCall(method_.text(), *raise_);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // A method without an out-argument; a value answer does not apply to it.
  template <class Body>
  HRESULT none(Body&& body) {
    if (failed()) return answer_->hr;
    return withForm(body());
  }

  HRESULT bstr(BSTR* out, std::u16string_view normal) {
    return bstrWith(out, [&](BSTR* o) { return makeBstr(normal, o); });
  }
  template <class Body>
  HRESULT bstrWith(BSTR* out, Body&& body) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (std::optional<HRESULT> scripted = scriptedBstr(out)) return *scripted;
    return withForm(body(out));
  }

  HRESULT number(LONG* out, LONG normal) {
    return numberWith(out, [&](LONG* o) {
      *o = normal;
      return S_OK;
    });
  }
  template <class Body>
  HRESULT numberWith(LONG* out, Body&& body) {
    if (!out) return E_POINTER;
    *out = 0;
    if (std::optional<HRESULT> scripted = scriptedNumber(out)) return *scripted;
    return withForm(body(out));
  }

  template <class Body>
  HRESULT variant(VARIANT* out, Body&& body) {
    if (!out) return E_POINTER;
    VariantInit(out);
    if (!answer_) return body(out);
    switch (answer_->form) {
      case Form::Fail: return answer_->hr;
      case Form::Value: return VariantCopy(out, answer_->value.get());
      case Form::Dispatch: return makeDispatchValue(out);
      case Form::TwoD: return makeTwoDimensional(out);
      case Form::LBound1: return makeLowerBoundOne(out);
      case Form::NullBstr:
        out->vt = VT_BSTR;
        out->bstrVal = nullptr;
        return S_OK;
      case Form::NullPtr:
        out->vt = VT_DISPATCH;
        out->pdispVal = nullptr;
        return S_OK;
      case Form::SFalse: break;
    }
    return withForm(body(out));
  }

  // A child getter: a value answer hands out the object it holds, if it has interface I.
  template <class I, class Body>
  HRESULT child(I** out, Body&& body) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!answer_) return body(out);
    switch (answer_->form) {
      case Form::Fail: return answer_->hr;
      case Form::NullPtr: return S_OK;
      case Form::SFalse: return withForm(body(out));
      case Form::Value: {
        const VARIANT* v = answer_->value.get();
        if (v->vt != VT_UNKNOWN && v->vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
        return v->punkVal ? v->punkVal->QueryInterface(IID_PPV_ARGS(out)) : S_OK;
      }
      default: return DISP_E_TYPEMISMATCH;
    }
  }

 private:
  bool failed() const { return answer_ && answer_->form == Form::Fail; }
  // S_FALSE in place of a normal success when the test asked for it.
  HRESULT withForm(HRESULT hr) const {
    return answer_ && answer_->form == Form::SFalse && SUCCEEDED(hr) ? S_FALSE : hr;
  }
  // The scripted answer's result, or nothing when the normal answer applies.
  std::optional<HRESULT> scriptedBstr(BSTR* out) const;
  std::optional<HRESULT> scriptedNumber(LONG* out) const;

  struct Entered {
    MethodName method;
    Scripted scripted;
  };
  explicit Call(Entered entered)
      : method_(entered.method),
        answer_(std::move(entered.scripted.answer)),
        raise_(entered.scripted.raise) {}

  // Logs the call and takes what the script holds for it. The log keeps the method's
  // static name and the arguments' text alone: a call without arguments allocates nothing.
  template <class... Args>
  static Scripted enter(const MethodName& method, const Args&... args) {
    std::u16string described;
    if constexpr (sizeof...(Args) > 0) {
      described.reserve(48);  // most calls' arguments, in one block
      [[maybe_unused]] const char16_t* separator = u"";
      ((described += separator, describeInto(described, args), separator = u", "), ...);
    }
    return script().enter(method, std::move(described));
  }
  // The text is the log's own once entered. None is kept per thread: the loader frees a
  // run-time loaded library's thread storage at thread exit, unordered (for the thread
  // sanitizer) with the thread's writes.

  const MethodName method_;
  std::optional<Answer> answer_;
  std::optional<RaiseFrom> raise_;
};

}  // namespace sim
