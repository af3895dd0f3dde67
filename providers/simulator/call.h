// One provider method call: it is logged for "sim.calls" as method(arg, ...), takes the
// answer a test scripted for the method, and otherwise answers the normal way.
//
//   return Call(u"GetRobotNames", option).variant(names, [&](VARIANT* v) { ... });
#pragma once

#include <optional>
#include <string>

#include "script.h"
#include "values.h"

namespace sim {

class Call {
 public:
  template <class... Args>
  explicit Call(const char16_t* method, const Args&... args) {
    std::u16string line = method;
    line += u'(';
    [[maybe_unused]] const char16_t* separator = u"";
    ((line += separator, line += describe(args), separator = u", "), ...);
    line += u')';
    script().record(std::move(line));
    answer_ = script().take(method);
  }

  // A method without an out-argument; a value answer does not apply to it.
  template <class Body>
  HRESULT none(Body&& body) {
    if (failed()) return answer_->hr;
    return withForm(body());
  }

  HRESULT bstr(BSTR* out, const char16_t* normal);
  HRESULT number(LONG* out, LONG normal);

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

  std::optional<Answer> answer_;
};

}  // namespace sim
