// Building client Variants for the allocation-failure tests: a scalar filled through its
// any, a string, an array of given elements.
#pragma once

#include <KelProv.hh>

#include <functional>
#include <initializer_list>

#include <win/oleauto.h>

namespace faults {

inline KelProv::Variant scalar(CORBA::Short vt, const std::function<void(CORBA::Any&)>& fill) {
  KelProv::Variant v;
  v.vt = vt;
  fill(v.value);
  return v;
}
inline KelProv::Variant text(const wchar_t* s) {
  return scalar(VT_BSTR, [&](CORBA::Any& a) { a <<= CORBA::Any::from_wstring(s, 0); });
}
inline KelProv::Variant array(VARTYPE element, std::initializer_list<KelProv::Variant> elements) {
  KelProv::Variant v;
  v.vt = static_cast<CORBA::Short>(VT_ARRAY | element);
  v.array.length(static_cast<CORBA::ULong>(elements.size()));
  CORBA::ULong i = 0;
  for (const KelProv::Variant& e : elements) v.array[i++] = e;
  return v;
}

}  // namespace faults
