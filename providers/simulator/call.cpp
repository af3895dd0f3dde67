/*
 * Turns a scripted answer into the result of a string or number getter; an empty optional tells
 * bstrWith and numberWith to run the normal body instead.
 */
#include "call.h"

namespace sim {

std::optional<HRESULT> Call::scriptedBstr(BSTR* out) const {
  if (!answer_) return std::nullopt;
  const VARIANT* v = answer_->value.get();
  switch (answer_->form) {
    case Form::Fail: return answer_->hr;
    case Form::NullBstr: return S_OK;
    // The normal body still fills the out-value; withForm then changes its success into S_FALSE.
    case Form::SFalse: return std::nullopt;
    case Form::Value: return v->vt == VT_BSTR ? copyBstr(v->bstrVal, out) : DISP_E_TYPEMISMATCH;
    default: return DISP_E_TYPEMISMATCH;
  }
}

std::optional<HRESULT> Call::scriptedNumber(LONG* out) const {
  if (!answer_) return std::nullopt;
  const VARIANT* v = answer_->value.get();
  switch (answer_->form) {
    case Form::Fail: return answer_->hr;
    case Form::SFalse: return std::nullopt;
    case Form::Value:
      if (v->vt == VT_I4 || v->vt == VT_INT) *out = v->lVal;
      else if (v->vt == VT_I2) *out = v->iVal;
      else return DISP_E_TYPEMISMATCH;
      return S_OK;
    default: return DISP_E_TYPEMISMATCH;
  }
}

}  // namespace sim
