#include "call.h"

namespace sim {

HRESULT Call::bstr(BSTR* out, const char16_t* normal) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (answer_) {
    const VARIANT* v = answer_->value.get();
    switch (answer_->form) {
      case Form::Fail: return answer_->hr;
      case Form::NullBstr: return S_OK;
      case Form::SFalse: break;
      case Form::Value: return v->vt == VT_BSTR ? copyBstr(v->bstrVal, out) : DISP_E_TYPEMISMATCH;
      default: return DISP_E_TYPEMISMATCH;
    }
  }
  *out = SysAllocString(normal);
  return withForm(*out ? S_OK : E_OUTOFMEMORY);
}

HRESULT Call::number(LONG* out, LONG normal) {
  if (!out) return E_POINTER;
  *out = 0;
  if (answer_) {
    const VARIANT* v = answer_->value.get();
    switch (answer_->form) {
      case Form::Fail: return answer_->hr;
      case Form::SFalse: break;
      case Form::Value:
        if (v->vt == VT_I4 || v->vt == VT_INT) *out = v->lVal;
        else if (v->vt == VT_I2) *out = v->iVal;
        else return DISP_E_TYPEMISMATCH;
        return S_OK;
      default: return DISP_E_TYPEMISMATCH;
    }
  }
  *out = normal;
  return withForm(S_OK);
}

}  // namespace sim
