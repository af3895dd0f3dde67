/*
 * Checks conversion between UTF-8 and UTF-16, both through the Win32-style calls and through the
 * whole-text functions in platform. One table of byte and unit pairs drives the lenient and the
 * strict test, so the two cannot disagree about which input is well formed. Helper functions make
 * the usual pair of calls, one to measure and one to write. The remaining tests cover what the
 * table cannot: lone surrogates, the terminator, short buffers and refused arguments.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <win/codepage.h>

namespace {

struct Utf8Case {
  const char* name;
  // A std::string carries its length, so a row can hold a zero byte; the embedded null row gives
  // the count 3 explicitly because a plain literal would stop at the zero.
  std::string bytes;
  std::u16string units;
  bool wellFormed;  // converts back to the same bytes
};

// In ill-formed rows each broken piece becomes one U+FFFD. E2 82 is a valid start cut short, so
// both bytes give one; C0 can start nothing, so C0 AF gives two; A0 may not follow ED, so ED A0 80
// gives three. Some literals are split before "a" because it is a hex digit and would be read as
// part of the escape.
const Utf8Case utf8Cases[] = {
    {"ascii", "abc", u"abc", true},
    {"two bytes", "\xC3\xA9", u"\u00E9", true},
    {"three bytes", "\xE2\x82\xAC", u"\u20AC", true},
    {"outside the BMP", "\xF0\x9F\x98\x80", u"\xD83D\xDE00", true},
    {"last character", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF", true},
    {"embedded null", std::string("a\0b", 3), std::u16string(u"a\0b", 3), true},
    {"lone continuation", "\x80", u"\xFFFD", false},
    {"truncated", "\xE2\x82", u"\xFFFD", false},
    {"truncated then ascii", "\xE2\x82" "a", u"\xFFFD" u"a", false},
    {"overlong", "\xC0\xAF", u"\xFFFD\xFFFD", false},
    {"overlong three bytes", "\xE0\x80\xAF", u"\xFFFD\xFFFD\xFFFD", false},
    {"encoded surrogate", "\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD", false},
    {"above U+10FFFF", "\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD", false},
    {"invalid lead", "\xF5x", u"\xFFFD" u"x", false},
};

std::u16string toWide(const std::string& bytes) {
  // With no output buffer the call only counts: F0 9F 98 80 gives 2, the units of a surrogate
  // pair. The second call must then report the same number as it writes.
  int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::u16string out(static_cast<std::size_t>(n), u'\0');
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), n), n);
  return out;
}

// Uses CP_ACP where toWide names CP_UTF8, so the round trip holds only while the ANSI code page is
// UTF-8, which the last test checks.
std::string toNarrow(const std::u16string& units) {
  int n = WideCharToMultiByte(CP_ACP, 0, units.data(), static_cast<int>(units.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, units.data(), static_cast<int>(units.size()), out.data(), n,
                                nullptr, nullptr),
            n);
  return out;
}

TEST(CodePage, Utf8ToUtf16AndBack) {
  for (const Utf8Case& c : utf8Cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toWide(c.bytes), c.units);
    // The whole-text forms follow the same rules.
    EXPECT_EQ(platform::utf8ToUtf16(c.bytes), c.units);
    EXPECT_EQ(platform::utf8ToUtf16Strict(c.bytes).has_value(), c.wellFormed);
    // Ill-formed rows have no way back: 80 became U+FFFD, which encodes as EF BF BD.
    if (c.wellFormed) {
      EXPECT_EQ(toNarrow(c.units), c.bytes);
      EXPECT_EQ(platform::utf16ToUtf8(c.units), c.bytes);
      EXPECT_EQ(platform::utf16ToUtf8Strict(c.units), c.bytes);
    }
  }
  EXPECT_EQ(platform::utf8ToUtf16Strict(""), u"");  // empty, unlike the calls, is no error
  EXPECT_EQ(platform::utf16ToUtf8Strict(u""), "");
}

TEST(CodePage, StrictConversionRefusesIllFormedInput) {
  for (const Utf8Case& c : utf8Cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row so that an error left by the row before cannot pass for this one's.
    SetLastError(0);
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes.data(), static_cast<int>(c.bytes.size()),
                                nullptr, 0);
    // No row is empty, so a count of 0 can only mean refusal.
    EXPECT_EQ(n != 0, c.wellFormed);
    if (!c.wellFormed) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    }
  }
}

TEST(CodePage, LoneSurrogatesBecomeReplacementCharacters) {
  struct {
    const char* name;
    std::u16string units;
    // A high surrogate counts only when a low one follows directly, so the reversed pair is two
    // errors and gives EF BF BD twice.
    std::string bytes;
  } cases[] = {
      {"lone high", u"\xD800" u"a", "\xEF\xBF\xBD" "a"},
      {"lone low", u"\xDC00", "\xEF\xBF\xBD"},
      {"high at the end", u"a\xDBFF", "a\xEF\xBF\xBD"},
      {"reversed pair", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toNarrow(c.units), c.bytes);
    EXPECT_EQ(platform::utf16ToUtf8(c.units), c.bytes);
    EXPECT_EQ(platform::utf16ToUtf8Strict(c.units), std::nullopt);
    // The flag turns the replacement into a failure, even when the call is only measuring.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, c.units.data(), static_cast<int>(c.units.size()),
                                  nullptr, 0, nullptr, nullptr),
              0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  }
}

TEST(CodePage, MinusOneCountsTheTerminator) {
  // Three units: h, one for the two bytes C3 A9, and the terminator. The way back below needs 1 +
  // 2 + 1 = 4 bytes.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "h\xC3\xA9", -1, nullptr, 0), 3);
  // Filled with ones so that the final zero must have been written by the call.
  WCHAR wide[3] = {1, 1, 1};
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "h\xC3\xA9", -1, wide, 3), 3);
  EXPECT_EQ(std::u16string(wide, 3), std::u16string(u"h\u00E9\0", 3));
  // Empty text is valid with -1, as its terminator is still converted; an explicit length of 0 is
  // refused.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "", -1, nullptr, 0), 1);

  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"h\u00E9", -1, nullptr, 0, nullptr, nullptr), 4);
  char narrow[4] = {1, 1, 1, 1};
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"h\u00E9", -1, narrow, 4, nullptr, nullptr), 4);
  EXPECT_EQ(std::string(narrow, 4), std::string("h\xC3\xA9\0", 4));
}

TEST(CodePage, ShortBuffersFailWithoutOverrun) {
  WCHAR wide[3] = {7, 7, 7};
  SetLastError(0);
  // "abc" with its terminator needs 4 units but only 2 are offered; the third element lies beyond
  // the stated size and must keep its 7.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, wide, 2), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(wide[2], 7);
  // A pair needs both units.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xF0\x9F\x98\x80", 4, wide, 1), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

  char narrow[4] = {7, 7, 7, 7};
  SetLastError(0);
  // The euro sign takes 3 bytes, so 2 are too few.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20AC", 1, narrow, 2, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(narrow[2], 7);
}

TEST(CodePage, BadArgumentsAreRefused) {
  WCHAR wide[4];
  char narrow[4];
  BOOL used = FALSE;
  struct {
    const char* name;
    // Wrapped in a function so that each call runs in the loop, after the last error has been
    // cleared, and not while the table is built.
    std::function<int()> call;
    LONG error;
  } cases[] = {
      {"unknown code page", [&] { return MultiByteToWideChar(1252, 0, "a", 1, wide, 4); }, ERROR_INVALID_PARAMETER},
      {"null text", [&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, 1, wide, 4); }, ERROR_INVALID_PARAMETER},
      {"zero length", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", 0, wide, 4); }, ERROR_INVALID_PARAMETER},
      {"negative length", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", -2, wide, 4); }, ERROR_INVALID_PARAMETER},
      {"null output with a size", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", 1, nullptr, 4); },
       ERROR_INVALID_PARAMETER},
      {"negative output size", [&] { return MultiByteToWideChar(CP_UTF8, 0, "a", 1, wide, -1); },
       ERROR_INVALID_PARAMETER},
      {"unknown flag", [&] { return MultiByteToWideChar(CP_UTF8, 0x1, "a", 1, wide, 4); }, ERROR_INVALID_FLAGS},
      {"wide unknown code page", [&] { return WideCharToMultiByte(437, 0, u"a", 1, narrow, 4, nullptr, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"wide null text", [&] { return WideCharToMultiByte(CP_UTF8, 0, nullptr, -1, narrow, 4, nullptr, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"default character", [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, narrow, 4, "?", nullptr); },
       ERROR_INVALID_PARAMETER},
      {"used default", [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, narrow, 4, nullptr, &used); },
       ERROR_INVALID_PARAMETER},
      {"wide unknown flag", [&] { return WideCharToMultiByte(CP_UTF8, 0x400, u"a", 1, narrow, 4, nullptr, nullptr); },
       ERROR_INVALID_FLAGS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
  }
  // CP_ACP in the tests above therefore means UTF-8.
  EXPECT_EQ(GetACP(), CP_UTF8);
}

}  // namespace
