// UTF-8 <-> UTF-16 for the ANSI code page, which is UTF-8 here, and for whole texts.
// Ill-formed input becomes U+FFFD (one for each maximal ill-formed subsequence), or
// fails when the caller asks for strictness.
#include <climits>
#include <cstring>
#include <string>

#include <win/codepage.h>

namespace {

// Converts text between UTF-8 and UTF-16 for both the Win32 entry points and the string helpers. A
// decoder walks the input one code point at a time and hands each to an encoder, which puts units
// into an Output that either counts or writes. The decoder stops early with full when the output
// has no room, or with invalid when strict input is ill-formed. The Win32 functions check
// arguments first and turn the status into a count, or into 0 plus a last error. The string
// helpers run the decoder twice, once to size the text and once to fill it.
enum class Status { ok, full, invalid };
constexpr char32_t replacement = 0xFFFD;

// Counts units, and writes them while there is room when given a buffer.
template <typename Unit>
class Output {
 public:
  Output(Unit* buffer, std::size_t capacity) : buffer_(buffer), capacity_(capacity) {}
  // With a null buffer the capacity is ignored, so counting cannot fail. With a buffer, a unit
  // that does not fit is neither stored nor counted.
  bool put(Unit unit) {
    if (buffer_ != nullptr) {
      if (count_ == capacity_) return false;
      buffer_[count_] = unit;
    }
    ++count_;
    return true;
  }
  std::size_t count() const { return count_; }

 private:
  Unit* buffer_;
  std::size_t capacity_;
  std::size_t count_ = 0;
};

bool putUtf16(Output<WCHAR>& out, char32_t c) {
  if (c < 0x10000) return out.put(static_cast<WCHAR>(c));
  // U+1F600 becomes 0xF600 here; its top ten bits are 0x3D and its low ten 0x200, giving the pair
  // D83D DE00. If only the first half fits, it stays in the buffer although the conversion fails.
  c -= 0x10000;
  return out.put(static_cast<WCHAR>(0xD800 + (c >> 10))) && out.put(static_cast<WCHAR>(0xDC00 + (c & 0x3FF)));
}

bool putUtf8(Output<CHAR>& out, char32_t c) {
  auto put = [&](unsigned v) { return out.put(static_cast<CHAR>(static_cast<unsigned char>(v))); };
  if (c < 0x80) return put(c);
  if (c < 0x800) return put(0xC0 | (c >> 6)) && put(0x80 | (c & 0x3F));
  // U+20AC gives E2 82 AC: the top four bits (2), then two groups of six (02 and 2C) under the
  // 0x80 mark.
  if (c < 0x10000) return put(0xE0 | (c >> 12)) && put(0x80 | ((c >> 6) & 0x3F)) && put(0x80 | (c & 0x3F));
  return put(0xF0 | (c >> 18)) && put(0x80 | ((c >> 12) & 0x3F)) && put(0x80 | ((c >> 6) & 0x3F)) &&
         put(0x80 | (c & 0x3F));
}

Status fromUtf8(const unsigned char* s, std::size_t n, bool strict, Output<WCHAR>& out) {
  std::size_t i = 0;
  while (i < n) {
    unsigned lead = s[i];
    int follow = 0;
    unsigned low = 0x80, high = 0xBF;  // allowed range of the second byte
    char32_t c = lead;
    // Leads outside these ranges are ill-formed by themselves: stray continuation bytes, C0 and
    // C1, which could only start overlong forms, and F5 upwards, which would pass U+10FFFF.
    if (lead < 0x80) {
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      follow = 1, c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      follow = 2, c = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;         // no overlong forms
      if (lead == 0xED) high = 0x9F;        // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      follow = 3, c = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;        // nothing above U+10FFFF
    } else {
      follow = -1;
    }
    std::size_t j = i + 1;
    // The narrowed range holds for the second byte alone, so each step resets it to 80..BF.
    for (int k = 0; k < follow; ++k, ++j, low = 0x80, high = 0xBF) {
      // The offending byte is not consumed, so j stays on it. E2 82 41 thus yields one U+FFFD and
      // then 'A', while ED A0 80 yields three, since A0 is refused after ED and neither A0 nor 80
      // can lead.
      if (j >= n || s[j] < low || s[j] > high) {
        follow = -1;
        break;
      }
      c = (c << 6) | (s[j] & 0x3F);
    }
    if (follow < 0) {
      if (strict) return Status::invalid;
      c = replacement;
    }
    if (!putUtf16(out, c)) return Status::full;
    i = j;  // after an ill-formed run, the next byte starts afresh
  }
  return Status::ok;
}

Status fromUtf16(const WCHAR* s, std::size_t n, bool strict, Output<CHAR>& out) {
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The increment consumes the low half,
      // which would otherwise be read again as a lone surrogate.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // Only the unpaired unit is replaced, so whatever follows it is still converted.
      if (strict) return Status::invalid;
      c = replacement;
    }
    if (!putUtf8(out, c)) return Status::full;
  }
  return Status::ok;
}

bool utf8CodePage(UINT codePage) {
  return codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_THREAD_ACP || codePage == CP_UTF8;
}

int fail(LONG error) {
  SetLastError(static_cast<DWORD>(error));
  return 0;
}

template <typename Unit>
int finish(Status status, const Output<Unit>& out) {
  if (status == Status::invalid) return fail(ERROR_NO_UNICODE_TRANSLATION);
  if (status == Status::full) return fail(ERROR_INSUFFICIENT_BUFFER);
  // The count can outgrow int even when the input length fits, as one UTF-16 unit may need three
  // bytes.
  if (out.count() > static_cast<std::size_t>(INT_MAX)) return fail(ERROR_INVALID_PARAMETER);
  return static_cast<int>(out.count());
}

// Shared argument rules; -1 means null-terminated, the terminator included.
template <typename In, typename Out>
bool checkArguments(UINT codePage, const In* text, int& length, const Out* out, int outSize) {
  bool valid = utf8CodePage(codePage) && text != nullptr && length != 0 && length >= -1 && outSize >= 0 &&
               (out != nullptr || outSize == 0) &&
               static_cast<const void*>(text) != static_cast<const void*>(out);
  if (valid && length == -1) {
    // The terminator is looked for only after the other checks pass. It is converted and counted
    // like any other unit: "abc" with -1 has length 4. An explicit length adds no terminator.
    std::size_t n = std::char_traits<In>::length(text) + 1;
    valid = n <= static_cast<std::size_t>(INT_MAX);
    length = static_cast<int>(n);
  }
  if (!valid) fail(ERROR_INVALID_PARAMETER);
  return valid;
}

// Counts first, then converts into a text of that size.
template <typename Text, typename In, typename Convert>
std::optional<Text> convertWhole(std::basic_string_view<In> in, bool strict, Convert convert) {
  using Unit = typename Text::value_type;
  Output<Unit> counter(nullptr, 0);
  if (convert(in, strict, counter) != Status::ok) return std::nullopt;
  Text text(counter.count(), Unit{});
  Output<Unit> writer(text.data(), text.size());
  // The status can be ignored: the same input and strictness produce exactly the units just
  // counted, so the writer neither overflows nor meets new invalid input.
  convert(in, strict, writer);
  return text;
}

Status fromUtf8View(std::string_view in, bool strict, Output<WCHAR>& out) {
  // The decoder compares bytes as 0..FF; a signed char would turn those above 7F negative.
  return fromUtf8(reinterpret_cast<const unsigned char*>(in.data()), in.size(), strict, out);
}

Status fromUtf16View(std::u16string_view in, bool strict, Output<CHAR>& out) {
  return fromUtf16(in.data(), in.size(), strict, out);
}

}  // namespace

namespace platform {

std::u16string utf8ToUtf16(std::string_view utf8) {
  // Dereferencing is sound because lenient decoding is never invalid and a counter is never full,
  // so a text is always returned.
  return *convertWhole<std::u16string>(utf8, false, fromUtf8View);
}

std::string utf16ToUtf8(std::u16string_view utf16) {
  return *convertWhole<std::string>(utf16, false, fromUtf16View);
}

std::optional<std::u16string> utf8ToUtf16Strict(std::string_view utf8) {
  return convertWhole<std::u16string>(utf8, true, fromUtf8View);
}

std::optional<std::string> utf16ToUtf8Strict(std::u16string_view utf16) {
  return convertWhole<std::string>(utf16, true, fromUtf16View);
}

}  // namespace platform

extern "C" {

UINT GetACP() { return CP_UTF8; }

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH text, int textBytes, LPWSTR out, int outUnits) {
  if (!checkArguments(codePage, text, textBytes, out, outUnits)) return 0;
  if ((flags & ~MB_ERR_INVALID_CHARS) != 0) return fail(ERROR_INVALID_FLAGS);
  // A size of 0 asks for the length needed, so any buffer passed along with it is dropped and the
  // sink only counts.
  Output<WCHAR> sink(outUnits == 0 ? nullptr : out, static_cast<std::size_t>(outUnits));
  Status status = fromUtf8(reinterpret_cast<const unsigned char*>(text), static_cast<std::size_t>(textBytes),
                           (flags & MB_ERR_INVALID_CHARS) != 0, sink);
  return finish(status, sink);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH text, int textUnits, LPSTR out, int outBytes,
                        LPCCH defaultChar, LPBOOL usedDefaultChar) {
  if (!checkArguments(codePage, text, textUnits, out, outBytes)) return 0;
  // UTF-8 has no default character.
  if (defaultChar != nullptr || usedDefaultChar != nullptr) return fail(ERROR_INVALID_PARAMETER);
  if ((flags & ~WC_ERR_INVALID_CHARS) != 0) return fail(ERROR_INVALID_FLAGS);
  Output<CHAR> sink(outBytes == 0 ? nullptr : out, static_cast<std::size_t>(outBytes));
  Status status = fromUtf16(text, static_cast<std::size_t>(textUnits), (flags & WC_ERR_INVALID_CHARS) != 0, sink);
  return finish(status, sink);
}

}  // extern "C"
