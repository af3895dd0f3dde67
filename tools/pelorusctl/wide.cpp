#include "wide.h"

#include <vector>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One code point from s at i (advancing i); malformed sequences give U+FFFD.
char32_t nextCodePoint(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i++);
  if (lead < 0x80) return lead;
  int extra = lead >= 0xF0 && lead < 0xF5 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 ? 1 : -1;
  if (extra < 0 || lead >= 0xF5) return kReplacement;
  char32_t cp = lead & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    if (i >= s.size() || (byte(i) & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (byte(i++) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

CORBA::WChar* toWide(std::string_view utf8) {
  std::vector<CORBA::WChar> units;
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = nextCodePoint(utf8, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back(static_cast<CORBA::WChar>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<CORBA::WChar>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<CORBA::WChar>(cp));
    }
  }
  CORBA::WChar* out = CORBA::wstring_alloc(static_cast<CORBA::ULong>(units.size()));
  for (size_t k = 0; k < units.size(); ++k) out[k] = units[k];
  out[units.size()] = 0;
  return out;
}

std::string fromWide(const CORBA::WChar* wide) {
  std::string out;
  for (const CORBA::WChar* p = wide; p && *p; ++p) {
    char32_t unit = static_cast<char32_t>(*p);
    if (unit >= 0xD800 && unit <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(p[1]) - 0xDC00));
      ++p;
    } else {
      appendUtf8(out, unit > 0x10FFFF || (unit >= 0xD800 && unit <= 0xDFFF) ? kReplacement : unit);
    }
  }
  return out;
}
