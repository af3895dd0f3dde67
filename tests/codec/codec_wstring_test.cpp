// A wstring read straight into a BSTR and a BSTR written straight as one, against the
// ORB's own wstring and the conversion: from bytes a client may send (with and without a
// byte order mark, in either order, odd, cut short, with nulls and lone surrogates) the
// same text or the same exception, and the same bytes written in either stream order at
// every alignment, their end counted where the ORB's counting stream puts it.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <win/holders.h>

#include "bridge/string_convert.h"
#include "tests/conversion/counted.h"

namespace {

class WString : public NoLeaks<> {};


// What a read gave: the text, or the exception's name, minor code and completion.
struct Outcome {
  std::u16string text;
  std::string raised;
  bool operator==(const Outcome&) const = default;
};

template <class Read>
Outcome outcomeOf(Read read) {
  try {
    BstrVar s(read());
    return {s.in() ? units(s.in()) : u"<no memory>", ""};
  } catch (const CORBA::SystemException& e) {
    return {u"", std::string(e._name()) + " " + std::to_string(e.minor()) + " " +
                     std::to_string(e.completed())};
  }
}

TEST_F(WString, ReadsWhatTheOrbReads) {
  using Bytes = std::vector<unsigned char>;
  // The octets after the length; `length` is what the length says.
  struct {
    const char* name;
    CORBA::ULong length;
    Bytes octets;
  } cases[] = {
      {"empty", 0, {}},
      {"no mark: big-endian", 4, {0, 'a', 0, 'b'}},
      {"no mark, little-endian bytes", 4, {'a', 0, 'b', 0}},
      {"little-endian mark", 6, {0xFF, 0xFE, 'a', 0, 'b', 0}},
      {"big-endian mark", 6, {0xFE, 0xFF, 0, 'a', 0, 'b'}},
      {"only a mark", 2, {0xFF, 0xFE}},
      {"a mark after the mark is text", 4, {0xFF, 0xFE, 0xFF, 0xFE}},
      {"a surrogate pair", 6, {0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}},
      {"lone surrogates", 6, {0xFE, 0xFF, 0xDC, 0x00, 0xD8, 0x00}},
      {"ends at its first null", 8, {0xFF, 0xFE, 'a', 0, 0, 0, 'b', 0}},
      {"a null first", 4, {0, 0, 0, 'a'}},
      {"a null after the mark", 4, {0xFF, 0xFE, 0, 0}},
      {"long", 2002, [] {
         Bytes b = {0xFF, 0xFE};
         for (int i = 0; i < 1000; ++i) b.insert(b.end(), {0x2D, 0x4E});
         return b;
       }()},
      {"long, no mark", 2000, [] {
         Bytes b;
         for (int i = 0; i < 1000; ++i) b.insert(b.end(), {0x4E, 0x2D});
         return b;
       }()},
      {"long, a null in the middle", 2000, [] {
         Bytes b(2000, 'x');
         b[1000] = b[1001] = 0;
         return b;
       }()},
      {"an odd length", 3, {0, 'a', 0}},
      {"an odd length past the end", 0x7FFFFFF1, {}},
      {"longer than the bytes left", 8, {0xFF, 0xFE, 'a', 0}},
      {"a length near 2^32", 0xFFFFFFFE, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool bigEndian : {false, true}) {
      for (int offset : {0, 1, 2, 3}) {
        cdrMemoryStream wire(0, true);
        if (bigEndian) wire.setByteSwapFlag(false);
        for (int i = 0; i < offset; ++i) wire.marshalOctet(0);
        wire.marshalULong(c.length);
        for (unsigned char b : c.octets) wire.marshalOctet(b);
        auto fromStart = [&] {
          wire.rewindInputPtr();
          for (int i = 0; i < offset; ++i) wire.unmarshalOctet();
        };
        fromStart();
        Outcome byOrb = outcomeOf([&] {
          CORBA::WString_var w = wire.unmarshalWString();
          return toBstr(w.in());
        });
        bool orbAtEnd = !wire.checkInputOverrun(1, 1);
        fromStart();
        EXPECT_EQ(outcomeOf([&] { return unmarshalBstr(wire); }), byOrb) << bigEndian << offset;
        if (byOrb.raised.empty()) {
          EXPECT_EQ(!wire.checkInputOverrun(1, 1), orbAtEnd);
        }
      }
    }
  }
}

TEST_F(WString, WritesAndCountsWhatTheOrbWrites) {
  std::vector<std::pair<const char*, BstrVar>> cases;
  auto add = [&](const char* name, const char16_t* units, UINT length) {
    cases.emplace_back(name, BstrVar(units ? SysAllocStringLen(units, length) : nullptr));
  };
  add("null", nullptr, 0);
  add("empty", u"", 0);
  add("plain", u"abc", 3);
  add("a pair and lone surrogates", u"\xD83D\xDE00-\xDC00-\xD800", 6);
  add("a mark as text", u"\xFEFF\xFFFE", 2);
  add("cut at its first null", u"ab\0cd", 5);
  std::u16string long_(3000, u'\u4e2d');
  add("long", long_.data(), 3000);
  // A null at each place of the words of four units the end is looked for in.
  std::vector<std::u16string> cut(10, u"abcdefghi");
  for (std::size_t at = 0; at < 9; ++at) {
    cut[at][at] = 0;
    add("a null among nine units", cut[at].data(), 9);
  }
  add("nine units, no null", cut[9].data(), 9);
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    std::u16string units = value.in() ? ::units(value.in()) : u"";
    units.resize(std::min(units.find(u'\0'), units.size()));
    std::vector<CORBA::WChar> wide(units.begin(), units.end());
    wide.push_back(0);
    for (bool bigEndian : {false, true}) {
      for (int offset = 0; offset < 8; ++offset) {
        cdrMemoryStream orb(0, true), ours(0, true);
        for (cdrMemoryStream* s : {&orb, &ours}) {
          if (bigEndian) s->setByteSwapFlag(false);
          for (int i = 0; i < offset; ++i) s->marshalOctet(0);
        }
        orb.marshalWString(wide.data());
        marshalBstr(ours, value.in());
        ASSERT_EQ(std::string(static_cast<const char*>(ours.bufPtr()), ours.bufSize()),
                  std::string(static_cast<const char*>(orb.bufPtr()), orb.bufSize()))
            << bigEndian << offset;
        EXPECT_EQ(marshalledBstrEnd(ours, offset, value.in()), orb.bufSize()) << offset;
      }
    }
  }
}

}  // namespace
