/*
 * Checks the string conversions between BSTR, CORBA wide strings and UTF-8. Wide strings are
 * copied unit for unit, so surrogates are neither joined nor repaired. Returned strings belong to
 * the caller and go straight into a holder, and the fixture counts the BSTRs.
 */
#include <string>

#include <win/holders.h>

#include "bridge/string_convert.h"
#include "counted.h"

namespace {

using Strings = NoLeaks<>;


// Owns a wide string returned by toWString and gives it back with wstring_free, the CORBA
// counterpart of its allocation. It can be copied, but two copies would free the same pointer, so
// keep it a local.
struct WString {
  explicit WString(CORBA::WChar* owned) : value(owned) {}
  ~WString() { CORBA::wstring_free(value); }
  std::wstring text() const { return value; }
  CORBA::WChar* value;
};

TEST_F(Strings, WideStringsTravelUnitForUnit) {
  struct {
    const char* name;
    std::wstring wide;     // as the ORB holds it: one UTF-16 unit per wchar_t
    std::u16string bstr;
  } cases[] = {
      {"empty", L"", u""},
      {"latin", L"Gr\u00fc\u00dfe", u"Gr\u00fc\u00dfe"},
      {"surrogate pair stays two units", L"a\xD83D\xDE00z", u"a\xD83D\xDE00z"},
      {"lone surrogates unchanged", L"\xDC00x\xD800", u"\xDC00x\xD800"},
      {"last unit", L"\xFFFF", u"\xFFFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BstrVar b(toBstr(c.wide.c_str()));
    ASSERT_TRUE(b);
    EXPECT_EQ(units(b.in()), c.bstr);
    WString back(toWString(b.in()));
    EXPECT_EQ(back.text(), c.wide);  // never joined into one wchar_t
  }
}

TEST_F(Strings, LocalWideCharactersAboveTheBmpAreSplit) {
  // 0x1F600 less 0x10000 is 0xF600, whose upper and lower ten bits give D83D and DE00. 0x10FFFF is
  // the last code point; 0x110000 and -1 lie outside Unicode and become U+FFFD each.
  const CORBA::WChar text[] = {0x1F600, 0x10FFFF, 0x110000, -1, 0};
  BstrVar b(toBstr(text));
  EXPECT_EQ(units(b.in()), u"\xD83D\xDE00\xDBFF\xDFFF\xFFFD\xFFFD");
}

TEST_F(Strings, NullAndEmbeddedNulls) {
  BstrVar fromNull(toBstr(nullptr));
  ASSERT_TRUE(fromNull);  // an empty string, not a null one
  EXPECT_EQ(SysStringLen(fromNull.in()), 0u);

  WString empty(toWString(nullptr));
  EXPECT_EQ(empty.text(), L"");
  BstrVar inner(SysAllocStringLen(u"ab\0cd", 5));
  // text() reads up to the first null, so the client sees two of the five units.
  WString cut(toWString(inner.in()));
  EXPECT_EQ(cut.text(), L"ab");
}

TEST_F(Strings, AnsiIsUtf8) {
  BstrVar progId(ansiToBstr("Kel.Sim\xC3\xA9.1 \xF0\x9F\x98\x80"));
  EXPECT_EQ(units(progId.in()), u"Kel.Sim\u00E9.1 \xD83D\xDE00");
  // 0xFF can never occur in UTF-8, so it turns into U+FFFD and the call still gives a string.
  BstrVar bad(ansiToBstr("a\xFF"));
  EXPECT_EQ(units(bad.in()), u"a\xFFFD");
  BstrVar none(ansiToBstr(nullptr));
  ASSERT_TRUE(none);
  EXPECT_EQ(SysStringLen(none.in()), 0u);

  EXPECT_EQ(wideToAnsi(u"{0C1D-\u00E9}\xD83D\xDE00"), "{0C1D-\xC3\xA9}\xF0\x9F\x98\x80");
  EXPECT_EQ(wideToAnsi(nullptr), "");
  EXPECT_EQ(wideToAnsi(u""), "");
}

}  // namespace
