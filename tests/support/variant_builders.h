// Client Variants for tests, as a client builds them: a scalar filled through its any,
// the common scalars, a string, an array of given elements.
//
//   controller->execute(L"echo", number(5));
//   variable->value(array(VT_VARIANT, {text(L"a"), doubles({1.5, 2})}));
#pragma once

#include <KelProv.hh>

#include <functional>
#include <initializer_list>

#include <win/oleauto.h>

namespace pelorus_test {

// A Variant of type vt whose any `fill` sets; without `fill` the any holds nothing.
inline KelProv::Variant scalar(CORBA::Short vt, const std::function<void(CORBA::Any&)>& fill = {}) {
  KelProv::Variant v;
  v.vt = vt;
  if (fill) fill(v.value);
  return v;
}
inline KelProv::Variant empty() { return scalar(VT_EMPTY); }
inline KelProv::Variant number(CORBA::Long n) {
  return scalar(VT_I4, [&](CORBA::Any& a) { a <<= n; });
}
inline KelProv::Variant text(const wchar_t* s) {
  return scalar(VT_BSTR, [&](CORBA::Any& a) { a <<= CORBA::Any::from_wstring(s, 0); });
}

// An array Variant of `element`s (VT_ARRAY | element) holding these elements.
inline KelProv::Variant array(VARTYPE element, std::initializer_list<KelProv::Variant> elements) {
  KelProv::Variant v;
  v.vt = static_cast<CORBA::Short>(VT_ARRAY | element);
  v.array.length(static_cast<CORBA::ULong>(elements.size()));
  CORBA::ULong i = 0;
  for (const KelProv::Variant& e : elements) v.array[i++] = e;
  return v;
}
inline KelProv::Variant doubles(std::initializer_list<CORBA::Double> items) {
  KelProv::Variant v;
  v.vt = static_cast<CORBA::Short>(VT_ARRAY | VT_R8);
  v.array.length(static_cast<CORBA::ULong>(items.size()));
  CORBA::ULong i = 0;
  for (CORBA::Double d : items) v.array[i++] = scalar(VT_R8, [&](CORBA::Any& a) { a <<= d; });
  return v;
}

}  // namespace pelorus_test
