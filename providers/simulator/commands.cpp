/*
 * Splits a test command into words, picks a branch by the first word together with the word count,
 * and then queues something in the shared script, raises messages, or reports a log or counter
 * through the result. A known command with the wrong number of words matches no branch and ends in
 * E_INVALIDARG, just like an unknown one. Numbers and form names are parsed before anything is
 * queued or raised, so bad text leaves the script as it was.
 */
#include "commands.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "messages.h"
#include "object.h"
#include "script.h"
#include "values.h"

namespace sim {
namespace {

// The views point into the given text and are valid only while it lives. A run of spaces separates
// like a single one, and blank text gives no words.
std::vector<std::u16string_view> words(std::u16string_view text) {
  std::vector<std::u16string_view> out;
  while (!text.empty()) {
    std::size_t start = text.find_first_not_of(u' ');
    if (start == text.npos) break;
    std::size_t end = text.find(u' ', start);
    out.push_back(text.substr(start, end == text.npos ? text.npos : end - start));
    text = end == text.npos ? std::u16string_view() : text.substr(end);
  }
  return out;
}

// 0x-prefixed hex or decimal, anything from INT32_MIN up to 0xFFFFFFFF.
std::optional<HRESULT> parseHresult(std::u16string_view text) {
  // A bare "0x" is too short to count as hex; it is then read as decimal and fails at the x.
  bool hex = text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X');
  bool negative = !hex && !text.empty() && text[0] == u'-';
  text.remove_prefix(hex ? 2 : negative ? 1 : 0);
  // Ten characters hold 4294967295, and even ten hex digits stay below 2^40, so the 64-bit sum
  // cannot overflow.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::int64_t value = 0;
  for (char16_t c : text) {
    int digit = c >= u'0' && c <= u'9' ? c - u'0'
                : hex && c >= u'a' && c <= u'f' ? c - u'a' + 10
                : hex && c >= u'A' && c <= u'F' ? c - u'A' + 10
                                                : -1;
    if (digit < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + digit;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > UINT32_MAX) return std::nullopt;
  // The cast through uint32_t keeps the bit pattern, so 0x80004005 and -2147467259 give the same
  // HRESULT.
  return static_cast<HRESULT>(static_cast<std::uint32_t>(value));
}

std::optional<Form> formNamed(std::u16string_view name) {
  static constexpr std::pair<std::u16string_view, Form> kForms[] = {
      {u"dispatch", Form::Dispatch}, {u"2d", Form::TwoD},          {u"lbound1", Form::LBound1},
      {u"nullbstr", Form::NullBstr}, {u"nullptr", Form::NullPtr}, {u"sfalse", Form::SFalse}};
  for (const auto& [word, form] : kForms)
    if (word == name) return form;
  return std::nullopt;
}

// A decimal LONG.
std::optional<LONG> parseLong(std::u16string_view text) {
  bool negative = !text.empty() && text[0] == u'-';
  if (negative) text.remove_prefix(1);
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::int64_t value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + (c - u'0');
  }
  // The sign is applied in 64 bits before the range check, which lets -2147483648 through although
  // 2147483648 is refused.
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<LONG>(value);
}

HRESULT hresultArray(const std::vector<HRESULT>& items, VARIANT* result) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(items.size()));
  if (!array) return E_OUTOFMEMORY;
  for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
    LONG hr = items[i];
    SafeArrayPutElement(array, &i, &hr);
  }
  // The result now owns the array, and VariantClear on it frees the array. An empty list still
  // gives an array, with zero elements.
  result->vt = VT_ARRAY | VT_I4;
  result->parray = array;
  return S_OK;
}

constexpr LONG kMaxRaiseCount = 100000, kMaxRaiseThreads = 64;

HRESULT number(LONG value, VARIANT* result) {
  result->vt = VT_I4;
  result->lVal = value;
  return S_OK;
}

}  // namespace

HRESULT runTestCommand(std::u16string_view command, const VARIANT& param, VARIANT* result) {
  if (!result) return E_POINTER;
  // Done before any branch, so a command that reports nothing leaves VT_EMPTY.
  VariantInit(result);
  std::vector<std::u16string_view> w = words(command);
  // The count is compared first, so w[0] is not read when the command has no words.
  auto is = [&](std::u16string_view name, std::size_t count) {
    return w.size() == count && w[0] == name;
  };
  if (is(u"sim.fail", 3)) {
    std::optional<HRESULT> hr = parseHresult(w[2]);
    if (!hr || SUCCEEDED(*hr)) return E_INVALIDARG;  // success codes: "sim.return ... sfalse"
    return script().push(w[1], Answer{Form::Fail, *hr, {}});
  }
  if (is(u"sim.return", 2)) {
    Answer answer;
    // The script needs its own copy, because param stays the caller's; if copying fails, nothing
    // is queued.
    if (HRESULT hr = VariantCopy(answer.value.get(), &param); FAILED(hr)) return hr;
    return script().push(w[1], std::move(answer));
  }
  if (is(u"sim.return", 3)) {
    std::optional<Form> form = formNamed(w[2]);
    if (!form) return E_INVALIDARG;
    return script().push(w[1], Answer{*form, S_OK, {}});
  }
  if (is(u"sim.raise", 4)) {
    std::optional<LONG> count = parseLong(w[1]), threads = parseLong(w[2]);
    std::optional<LONG> option = parseLong(w[3]);
    // option is empty both for "omit" and for text that is no number, so the word itself is
    // compared to tell them apart.
    if (!count || *count < 1 || *count > kMaxRaiseCount || !threads || *threads < 1 ||
        *threads > kMaxRaiseThreads || (!option && w[3] != u"omit"))
      return E_INVALIDARG;
    return raiseFromThreads(*count, *threads, option, param, result);
  }
  // A third word other than "thread" fails this test and falls through to E_INVALIDARG.
  if (is(u"sim.raise-in", 2) || (is(u"sim.raise-in", 3) && w[2] == u"thread"))
    return script().pushRaise(w[1], w.size() == 3 ? RaiseFrom::NewThread : RaiseFrom::CallingThread);
  if (is(u"sim.events", 1)) return hresultArray(script().takeEvents(), result);
  if (is(u"sim.calls", 1)) return makeStringArray(script().takeCalls(), result);
  if (is(u"sim.objects", 1)) return number(liveObjects(), result);
  if (is(u"sim.advised", 1)) return number(advisedSinks.load(), result);
  if (is(u"sim.reset", 1)) {
    script().reset();
    return S_OK;
  }
  return E_INVALIDARG;
}

}  // namespace sim
