// VariantChangeType and VariantCopyInd: a table of conversions, their refusals, and what
// they free.
#include <string>

#include <win/com.h>
#include <win/holders.h>

#include "counted.h"

namespace {

using Coerce = NoLeaks<>;

// Stores through the widest integer member whatever the type. The narrower members share its
// start, so on a little-endian machine they read the low bytes: VARIANT_TRUE is -1, all bits set,
// and reads back as -1 through iVal.
VariantVar number(VARTYPE vt, LONGLONG bits) {
  VariantVar v;
  v->vt = vt;
  v->llVal = bits;
  return v;
}
VariantVar real(double d, VARTYPE vt = VT_R8) {
  VariantVar v;
  v->vt = vt;
  // A float needs its own member, since the leading bytes of a double are not the same number as a
  // float.
  if (vt == VT_R4) v->fltVal = static_cast<float>(d);
  else v->dblVal = d;
  return v;
}
// The string is allocated here and goes out inside the returned variant, which holds the only
// pointer to it.
VariantVar text(const char16_t* t) {
  VariantVar v;
  v->vt = VT_BSTR;
  v->bstrVal = SysAllocString(t);
  return v;
}

// The converted value as text, to compare one way across types.
std::string shown(const VARIANT& v) {
  switch (v.vt) {
    // Quotes keep empty text ('') apart from the word for VT_EMPTY. Each unit is narrowed to one
    // char, so this suits ASCII results only.
    case VT_BSTR: return "'" + std::string(v.bstrVal, v.bstrVal + SysStringLen(v.bstrVal)) + "'";
    case VT_R4: return std::to_string(v.fltVal);
    case VT_R8: return std::to_string(v.dblVal);
    case VT_I1: return std::to_string(v.cVal);
    case VT_UI1: return std::to_string(v.bVal);
    case VT_I2: case VT_BOOL: return std::to_string(v.iVal);
    case VT_UI2: return std::to_string(v.uiVal);
    case VT_I4: return std::to_string(v.lVal);
    case VT_UI4: return std::to_string(v.ulVal);
    // Currency is shown as its raw count of ten-thousandths, so 3 appears as 30000.
    case VT_I8: case VT_CY: return std::to_string(v.llVal);
    case VT_UI8: return std::to_string(v.ullVal);
    case VT_EMPTY: return "empty";
    default: return "vt " + std::to_string(v.vt);
  }
}

// Runs every row into a fresh destination and compares the result code, the type and the printed
// value.
TEST_F(Coerce, ValuesConvertWithRangeChecksAndRounding) {
  struct Case {
    const char* what;
    VariantVar source;
    VARTYPE vt;
    USHORT flags;
    HRESULT expected;
    std::string value;
  };
  // Halves round to the even neighbour for text, doubles and currency alike: "2.5" gives 2, "3.5"
  // gives 4, -2.5 gives -2, and currency 25000, which is 2.5, gives 2. Out of range is an
  // overflow, while text that is no number is a type mismatch; "True" is accepted for a bool but
  // not for a long.
  Case cases[] = {
      {"text to long", text(u"3"), VT_I4, 0, S_OK, "3"},
      {"text with spaces and sign", text(u" -12 "), VT_I2, 0, S_OK, "-12"},
      {"text fraction rounds half to even", text(u"2.5"), VT_I4, 0, S_OK, "2"},
      {"and up from one half above", text(u"3.5"), VT_I4, 0, S_OK, "4"},
      {"text exponent to double", text(u"1e3"), VT_R8, 0, S_OK, "1000.000000"},
      {"text that is no number", text(u"x1"), VT_I4, 0, DISP_E_TYPEMISMATCH, ""},
      {"empty text", text(u""), VT_I4, 0, DISP_E_TYPEMISMATCH, ""},
      {"text beyond a short", text(u"70000"), VT_I2, 0, DISP_E_OVERFLOW, ""},
      {"text beyond any whole number", text(u"99999999999999999999"), VT_I8, 0, DISP_E_OVERFLOW, ""},
      {"text to unsigned hyper", text(u"18446744073709551615"), VT_UI8, 0, S_OK, "18446744073709551615"},
      {"text true to bool", text(u"True"), VT_BOOL, 0, S_OK, "-1"},
      {"text true to long", text(u"True"), VT_I4, 0, DISP_E_TYPEMISMATCH, ""},
      {"double beyond long", real(1e10), VT_I4, 0, DISP_E_OVERFLOW, ""},
      {"double to short rounding", real(-2.5), VT_I2, 0, S_OK, "-2"},
      {"double beyond float", real(1e300), VT_R4, 0, DISP_E_OVERFLOW, ""},
      {"negative to unsigned", number(VT_I4, -1), VT_UI4, 0, DISP_E_OVERFLOW, ""},
      {"byte range", number(VT_I4, 255), VT_UI1, 0, S_OK, "255"},
      {"signed byte range", number(VT_UI1, 200), VT_I1, 0, DISP_E_OVERFLOW, ""},
      {"long to text", number(VT_I4, -42), VT_BSTR, 0, S_OK, "'-42'"},
      {"double to text", real(2.5), VT_BSTR, 0, S_OK, "'2.5'"},
      {"float to text", real(0.1, VT_R4), VT_BSTR, 0, S_OK, "'0.1'"},
      {"bool to text", number(VT_BOOL, VARIANT_TRUE), VT_BSTR, 0, S_OK, "'-1'"},
      {"bool to text by word", number(VT_BOOL, VARIANT_TRUE), VT_BSTR, VARIANT_ALPHABOOL, S_OK, "'True'"},
      {"currency to text", number(VT_CY, 12345), VT_BSTR, 0, S_OK, "'1.2345'"},
      {"long to currency", number(VT_I4, 3), VT_CY, 0, S_OK, "30000"},
      {"currency to long", number(VT_CY, 25000), VT_I4, 0, S_OK, "2"},
      {"empty to long", VariantVar(), VT_I4, 0, S_OK, "0"},
      {"empty to text", VariantVar(), VT_BSTR, 0, S_OK, "''"},
      {"null to long", number(VT_NULL, 0), VT_I4, 0, DISP_E_TYPEMISMATCH, ""},
      {"error to long", number(VT_ERROR, 5), VT_I4, 0, DISP_E_TYPEMISMATCH, ""},
      {"anything to empty", text(u"gone"), VT_EMPTY, 0, S_OK, "empty"},
      {"to a by-reference type", number(VT_I4, 1), VT_BYREF | VT_I4, 0, DISP_E_BADVARTYPE, ""},
      {"to a variant", number(VT_I4, 1), VT_VARIANT, 0, DISP_E_BADVARTYPE, ""},
      {"to a decimal", number(VT_I4, 1), VT_DECIMAL, 0, DISP_E_BADVARTYPE, ""},
  };
  for (Case& c : cases) {
    VariantVar out;
    EXPECT_EQ(VariantChangeType(out.get(), c.source.get(), c.flags, c.vt), c.expected) << c.what;
    if (c.expected == S_OK) {
      EXPECT_EQ(out->vt, c.vt) << c.what;
      EXPECT_EQ(shown(*out.get()), c.value) << c.what;
    } else {
      // The destination started out empty, so any other type here would mean that a failed
      // conversion had written to it.
      EXPECT_EQ(out->vt, VT_EMPTY) << c.what;  // a refusal leaves the destination alone
    }
  }
}

TEST_F(Coerce, ReferencesAreReadThroughAndInPlaceFreesTheOld) {
  LONG held = 77;
  VariantVar ref;
  ref->vt = VT_BYREF | VT_I4;
  // Points at the local, so the value is read from held at the time of each call.
  ref->plVal = &held;
  VariantVar out;
  ASSERT_EQ(VariantChangeType(out.get(), ref.get(), 0, VT_BSTR), S_OK);
  EXPECT_EQ(shown(*out.get()), "'77'");
  // The destination still holds the text '77' from the conversion above, so the copy has to free
  // that string before it stores the number.
  ASSERT_EQ(VariantCopyInd(out.get(), ref.get()), S_OK);
  EXPECT_EQ(out->vt, VT_I4);
  EXPECT_EQ(out->lVal, 77);

  BstrVar word(SysAllocString(u"deep"));
  VariantVar inner;
  inner->vt = VT_BYREF | VT_BSTR;
  // The variant borrows the address of the string pointer in word and does not own the text.
  inner->pbstrVal = word.inout();
  VariantVar outer;
  outer->vt = VT_BYREF | VT_VARIANT;
  outer->pvarVal = inner.get();
  // From outer the path leads to inner, itself a reference, and only then to word. The conversion
  // follows one reference and refuses the second.
  EXPECT_EQ(VariantChangeType(out.get(), outer.get(), 0, VT_I4), DISP_E_TYPEMISMATCH);  // two levels deep
  // Starting from inner there is just one reference to follow, so the copy succeeds and yields the
  // text itself, not another reference.
  ASSERT_EQ(VariantCopyInd(out.get(), inner.get()), S_OK);
  EXPECT_EQ(shown(*out.get()), "'deep'");
  inner.detach();  // it only pointed at `word`
  outer.detach();

  // The same VARIANT as source and destination: the text is freed, the number kept.
  VariantVar both = text(u"15");
  // The number must be worked out before the destination is cleared, because clearing it frees the
  // very text being read.
  ASSERT_EQ(VariantChangeType(both.get(), both.get(), 0, VT_I2), S_OK);
  EXPECT_EQ(both->vt, VT_I2);
  EXPECT_EQ(both->iVal, 15);
}

TEST_F(Coerce, ObjectsConvertByQueryInterfaceOnly) {
  CountedUnknown object;  // answers no interface but its own
  VariantVar unknown;
  unknown->vt = VT_UNKNOWN;
  // Stored without an AddRef; an extra one here would keep the count from reaching 0 at the end.
  unknown->punkVal = &object;
  VariantVar out;
  // Getting a VT_DISPATCH means asking the object for IDispatch, and its refusal is reported as a
  // type mismatch.
  EXPECT_EQ(VariantChangeType(out.get(), unknown.get(), 0, VT_DISPATCH), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VariantChangeType(out.get(), unknown.get(), 0, VT_I4), DISP_E_TYPEMISMATCH);
  // Asking for the type it already has needs no new interface, and the result holds a reference of
  // its own beside the one in unknown.
  EXPECT_EQ(VariantChangeType(out.get(), unknown.get(), 0, VT_UNKNOWN), S_OK);
  // Both variants give up their references before the count is read; 0 shows that the two failed
  // conversions kept none either.
  out.out();
  unknown.out();
  EXPECT_EQ(object.refs, 0);
}

}  // namespace
