/*
 * Checks the conversions between GUIDs and their braced text, and the task allocator that some of
 * them use to return strings. One sample id and its text serve as the two ends of the round trip,
 * and the refusal tests start from the same id so that an output reset to the null id can be told
 * from one left alone. Strings that StringFromCLSID and StringFromIID return belong to the caller
 * and go back through CoTaskMemFree.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <win/com.h>

namespace {

constexpr GUID kSample = platform::makeGuid("0123ABCD-4567-89EF-FEDC-BA9876543210");
const std::u16string kSampleText = u"{0123ABCD-4567-89EF-FEDC-BA9876543210}";

TEST(GuidText, BracedFormRoundTrips) {
  // 32 hex digits, 4 dashes and 2 braces make 38 characters, and the terminator makes 39. The
  // returned length counts the terminator too.
  OLECHAR buffer[39];
  ASSERT_EQ(StringFromGUID2(kSample, buffer, 39), 39);
  EXPECT_EQ(std::u16string(buffer), kSampleText);

  LPOLESTR text = nullptr;
  ASSERT_EQ(StringFromCLSID(kSample, &text), S_OK);
  EXPECT_EQ(std::u16string(text), kSampleText);
  CLSID back{};
  EXPECT_EQ(CLSIDFromString(text, &back), S_OK);
  EXPECT_EQ(back, kSample);
  // Must come before text is used for the next result, or the first block would be lost.
  CoTaskMemFree(text);

  ASSERT_EQ(StringFromIID(IID_IDispatch, &text), S_OK);
  EXPECT_EQ(std::u16string(text), u"{00020400-0000-0000-C000-000000000046}");
  IID iid{};
  EXPECT_EQ(IIDFromString(text, &iid), S_OK);
  EXPECT_EQ(iid, IID_IDispatch);
  CoTaskMemFree(text);

  // Hex digits read in either case.
  EXPECT_EQ(IIDFromString(u"{0123abcd-4567-89ef-fedc-ba9876543210}", &iid), S_OK);
  EXPECT_EQ(iid, kSample);
}

TEST(GuidText, SmallBufferGivesZero) {
  // The marker shows that a buffer one character too short is not written to at all, not even in
  // part.
  OLECHAR buffer[39] = {u'x'};
  EXPECT_EQ(StringFromGUID2(kSample, buffer, 38), 0);
  EXPECT_EQ(buffer[0], u'x');
  EXPECT_EQ(StringFromGUID2(kSample, nullptr, 39), 0);
  EXPECT_EQ(StringFromCLSID(kSample, nullptr), E_INVALIDARG);
}

TEST(GuidText, BadTextIsRefusedAndLeavesTheNullId) {
  const char16_t* cases[] = {
      u"",                                          // nothing
      u"{",                                         // cut short
      u"{0123ABCD-4567-89EF-FEDC-BA987654321}",     // one digit short
      u"{0123ABCD-4567-89EF-FEDC-BA98765432100}",   // one digit long
      u"{0123ABCD-4567-89EF-FEDC-BA9876543210",     // no closing brace
      u"{0123ABCD-4567-89EF-FEDC-BA9876543210}x",   // text after it
      u"{0123ABCD+4567-89EF-FEDC-BA9876543210}",    // wrong separator
      u"{0123ABCG-4567-89EF-FEDC-BA9876543210}",    // not hex
      u"0123ABCD-4567-89EF-FEDC-BA9876543210",      // no braces
  };
  for (const char16_t* text : cases) {
    SCOPED_TRACE(std::string(text, text + std::char_traits<char16_t>::length(text)));
    // Starts as a real id, so that the comparison with IID_NULL proves the failed call cleared it.
    IID iid = kSample;
    EXPECT_EQ(IIDFromString(text, &iid), CO_E_CLASSSTRING);
    EXPECT_EQ(iid, IID_NULL);
  }
  // A braced CLSID text is parsed strictly; other text is looked up as a ProgID.
  CLSID clsid = kSample;
  // The opening brace alone selects the strict parse, so a missing closing brace is a format error
  // and not an unknown ProgID.
  EXPECT_EQ(CLSIDFromString(u"{0123ABCD-4567-89EF-FEDC-BA9876543210", &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(clsid, CLSID_NULL);
}

TEST(GuidText, NullArguments) {
  IID iid = kSample;
  EXPECT_EQ(IIDFromString(nullptr, &iid), S_OK);  // no text is the null id
  EXPECT_EQ(iid, IID_NULL);
  EXPECT_EQ(IIDFromString(kSampleText.c_str(), nullptr), E_INVALIDARG);
  EXPECT_EQ(CLSIDFromString(kSampleText.c_str(), nullptr), E_INVALIDARG);
}

TEST(TaskMemory, AllocReallocFree) {
  auto* block = static_cast<char*>(CoTaskMemAlloc(4));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "abc", 4);
  // Growing may move the block, so only the returned pointer may be used from here on; the old
  // contents come along.
  block = static_cast<char*>(CoTaskMemRealloc(block, 4096));
  ASSERT_NE(block, nullptr);
  EXPECT_STREQ(block, "abc");
  // The block is gone after this call, so it must not be freed again.
  EXPECT_EQ(CoTaskMemRealloc(block, 0), nullptr);  // frees it

  void* empty = CoTaskMemAlloc(0);  // a valid, distinct block
  EXPECT_NE(empty, nullptr);
  CoTaskMemFree(empty);
  CoTaskMemFree(nullptr);
  void* fresh = CoTaskMemRealloc(nullptr, 8);  // like CoTaskMemAlloc
  EXPECT_NE(fresh, nullptr);
  CoTaskMemFree(fresh);
}

}  // namespace
