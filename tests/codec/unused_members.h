// Variants whose vt leaves a member unused, as a careless client sends them, each with
// the value it means: the conversion, the codec and the gateway over IIOP all take the
// first as the second. Shared by the conversion, codec and end-to-end tests.
#pragma once

#include <KelProv.hh>

#include <functional>
#include <string>
#include <vector>

#include <win/oleauto.h>

namespace unused {

using KelProv::Variant;

// Only vt and value are set here; the array member keeps its default, empty state until with()
// fills it. Without a fill the any stays as constructed, holding no value. The fill runs before
// the return, so it may use pointers that live only for the call.
inline Variant of(VARTYPE vt, const std::function<void(CORBA::Any&)>& fill = {}) {
  Variant v;
  v.vt = static_cast<CORBA::Short>(vt);
  if (fill) fill(v.value);
  return v;
}
inline Variant i4(CORBA::Long n) {
  return of(VT_I4, [=](CORBA::Any& a) { a <<= n; });
}
inline Variant text(const wchar_t* s) {
  // The 0 is the bound, which for CORBA wide strings means unbounded.
  return of(VT_BSTR, [=](CORBA::Any& a) { a <<= CORBA::Any::from_wstring(s, 0); });
}
// The variant comes in by value, so the caller's own stays as it was. Its vt is not touched, which
// lets a VT_I4 carry elements that its type gives no meaning to.
inline Variant with(Variant v, const std::vector<Variant>& elements) {
  // The length has to be set first, since a CORBA sequence may be indexed only below its length.
  v.array.length(static_cast<CORBA::ULong>(elements.size()));
  for (std::size_t i = 0; i < elements.size(); ++i)
    v.array[static_cast<CORBA::ULong>(i)] = elements[i];
  return v;
}
// The element type is joined to the array flag: VT_I4 (3) with VT_ARRAY (0x2000) gives a vt of
// 0x2003. Nothing checks the elements against that type.
inline Variant arrayOf(VARTYPE element, const std::vector<Variant>& elements) {
  return with(of(VT_ARRAY | element), elements);
}
// Sets the value and leaves vt and the array alone, so the any need not agree with vt.
inline Variant holding(Variant v, const std::function<void(CORBA::Any&)>& fill) {
  fill(v.value);
  return v;
}

struct Case {
  std::string name;
  Variant sent;   // with the unused member set
  Variant means;  // the same without it
};

inline std::vector<Case> cases() {
  using A = CORBA::Any;
  // Each round wraps the last result as the single element of a new VARIANT array, so ten arrays
  // surround one VT_EMPTY.
  auto nested = [] {
    Variant v = of(VT_EMPTY);
    for (int level = 0; level < 10; ++level) v = arrayOf(VT_VARIANT, {v});
    return v;
  };
  // These two serve both as input to the helpers and as the expected value; that works because
  // with() and holding() change a copy.
  Variant empty = of(VT_EMPTY), null = of(VT_NULL);
  return {
      {"VT_EMPTY with a long", holding(empty, [](A& a) { a <<= CORBA::Long(5); }), empty},
      {"VT_NULL with a wstring",
       holding(null, [](A& a) { a <<= CORBA::Any::from_wstring(L"left over", 0); }), null},
      {"VT_EMPTY with a bounded string",
       holding(empty, [](A& a) { a <<= CORBA::Any::from_string("old", 8); }), empty},
      {"VT_NULL with a boolean", holding(null, [](A& a) { a <<= CORBA::Any::from_boolean(1); }),
       null},
      {"VT_EMPTY with an octet", holding(empty, [](A& a) { a <<= CORBA::Any::from_octet(7); }),
       empty},
      {"VT_NULL with a char", holding(null, [](A& a) { a <<= CORBA::Any::from_char('c'); }), null},
      {"VT_EMPTY with an unsigned long long",
       holding(empty, [](A& a) { a <<= CORBA::ULongLong(1) << 60; }), empty},
      {"VT_NULL with a double", holding(null, [](A& a) { a <<= CORBA::Double(-0.5); }), null},
      {"VT_EMPTY with an any holding a long",
       holding(empty,
               [](A& a) {
                 // An any inserted into an any gives a value whose type is itself any, so a reader
                 // has to pass over two type codes to get beyond it.
                 A inner;
                 inner <<= CORBA::Long(9);
                 a <<= inner;
               }),
       empty},
      {"VT_NULL with elements", with(null, {i4(1), text(L"x")}), null},
      {"a long with elements", with(i4(7), {text(L"x"), arrayOf(VT_VARIANT, {empty})}), i4(7)},
      {"a string with elements of refused types",
       with(text(L"s"), {of(VT_DISPATCH, [](A& a) { a <<= CORBA::Long(1); })}), text(L"s")},
      {"a long with elements nested ten deep", with(i4(3), {nested()}), i4(3)},
      {"an array with a value",
       holding(arrayOf(VT_I4, {i4(1), i4(2)}), [](A& a) { a <<= CORBA::Double(1.5); }),
       arrayOf(VT_I4, {i4(1), i4(2)})},
      {"an empty array with a value",
       holding(arrayOf(VT_BSTR, {}), [](A& a) { a <<= CORBA::Any::from_wstring(L"none", 0); }),
       arrayOf(VT_BSTR, {})},
      {"string elements with elements", arrayOf(VT_BSTR, {with(text(L"a"), {i4(1)}), text(L"b")}),
       arrayOf(VT_BSTR, {text(L"a"), text(L"b")})},
      {"VARIANT elements with unused members",
       arrayOf(VT_VARIANT,
               {holding(empty, [](A& a) { a <<= CORBA::Long(1); }), with(i4(3), {empty}),
                holding(arrayOf(VT_I4, {i4(4)}), [](A& a) { a <<= CORBA::Short(2); })}),
       arrayOf(VT_VARIANT, {empty, i4(3), arrayOf(VT_I4, {i4(4)})})},
  };
}

}  // namespace unused
