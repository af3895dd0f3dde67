// The compact text form of a type library, read into its parsed form.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <win/codepage.h>
#include <win/holders.h>

#include "typelib_text.h"

namespace platform::typelib {
namespace {

// Turns the text of a type library into a Library, one line at a time, and holds the string
// helpers shared with the code that serves and registers libraries. parse splits each line with
// words and passes it to addLine, which chooses by the first word. A method joins the last type
// listed and a param the last method, so the order of lines carries the structure. The first line
// that is refused ends the parse without a result.
constexpr std::size_t kMaxParams = 16;

std::optional<GUID> parseGuid(const std::string& text) {
  // 38 characters are 32 hex digits, four hyphens and two braces.
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return std::nullopt;
  std::u16string wide(text.begin(), text.end());
  GUID guid{};
  if (FAILED(IIDFromString(wide.c_str(), &guid))) return std::nullopt;
  return guid;
}

// Splits a line into words; a double-quoted text is one word without its quotes.
std::optional<std::vector<std::string>> words(const std::string& line) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
    } else if (line[i] == '#') {
      break;
    } else if (line[i] == '"') {
      // A # inside quotes is ordinary text. A pair of quotes with nothing between them gives an
      // empty word, so an empty help text still counts towards the number of words a line must
      // have.
      std::size_t end = line.find('"', i + 1);
      if (end == std::string::npos) return std::nullopt;
      out.push_back(line.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      // A quote or # ends the word even without a space before it.
      std::size_t end = line.find_first_of(" \t\r\"#", i);
      if (end == std::string::npos) end = line.size();
      out.push_back(line.substr(i, end - i));
      i = end;
    }
  }
  return out;
}

std::optional<ParamType> parseType(std::string text) {
  static const struct {
    const char* name;
    VARTYPE vt;
  } kTypes[] = {{"char", VT_I1},       {"BYTE", VT_UI1},        {"short", VT_I2},     {"USHORT", VT_UI2},
                {"long", VT_I4},       {"ULONG", VT_UI4},       {"int", VT_INT},      {"UINT", VT_UINT},
                {"hyper", VT_I8},      {"float", VT_R4},        {"double", VT_R8},    {"CURRENCY", VT_CY},
                {"DATE", VT_DATE},     {"BSTR", VT_BSTR},       {"VARIANT_BOOL", VT_BOOL},
                {"SCODE", VT_ERROR},   {"IUnknown*", VT_UNKNOWN}, {"IDispatch*", VT_DISPATCH},
                {"VARIANT", VT_VARIANT}};
  ParamType type;
  // The full text is tried first, so IUnknown* matches as an interface type and is not marked as a
  // pointer. The second pass drops one star: long* becomes a pointer to VT_I4 and IUnknown** a
  // pointer to VT_UNKNOWN, while long** still has a star left and is refused.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& t : kTypes) {
      if (text != t.name) continue;
      type.vt = t.vt;
      // A VARIANT travels by pointer only: by value it does not fit the call registers.
      if (type.vt == VT_VARIANT && !type.pointer) return std::nullopt;
      return type;
    }
    if (pass == 1 || text.empty() || text.back() != '*') break;
    text.pop_back();
    type.pointer = true;
  }
  return std::nullopt;
}

// param NAME TYPE FLAGS [DEFAULT]
bool addParam(Method& method, const std::vector<std::string>& w) {
  if (w.size() != 4 && w.size() != 5) return false;
  if (method.params.size() == kMaxParams) return false;
  Param p;
  p.name = w[1];
  std::optional<ParamType> type = parseType(w[2]);
  if (!type) return false;
  p.type = *type;
  if (w[3] == "in") p.flags = PARAMFLAG_FIN;
  else if (w[3] == "out") p.flags = PARAMFLAG_FOUT;
  else if (w[3] == "in,out") p.flags = PARAMFLAG_FIN | PARAMFLAG_FOUT;
  else return false;
  // An out value needs a place to be written to, so IUnknown* is refused here and IUnknown** is
  // accepted.
  if ((p.flags & PARAMFLAG_FOUT) && !p.type.pointer) return false;
  // Defaults must be trailing: once a parameter has one, the next must have one too.
  bool earlierDefault = !method.params.empty() && method.params.back().defaultText;
  if (w.size() == 5) {
    if (p.flags != PARAMFLAG_FIN || p.type.pointer) return false;
    p.defaultText = w[4];
    p.flags |= PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT;
    VariantVar value;
    // A trial conversion whose result is dropped: 5 passes for a long, while abc is refused now
    // and not later in GetFuncDesc.
    if (FAILED(defaultValue(p, *value.get()))) return false;
  } else if (earlierDefault) {
    return false;
  }
  // GetIDsOfNames ignores case and takes the first match, so a second name differing only in case
  // could not be reached.
  for (const Param& other : method.params)
    if (strcasecmp(other.name.c_str(), p.name.c_str()) == 0) return false;
  method.params.push_back(std::move(p));
  return true;
}

// The words are library NAME GUID MAJOR.MINOR LCID HELP; addLine has checked that there are six.
bool addLibrary(Library& lib, const std::vector<std::string>& w) {
  auto guid = parseGuid(w[2]);
  unsigned major = 0, minor = 0, lcid = 0;
  char tail = 0;
  // The extra %c catches trailing characters: 1.10 gives a count of 2, but 1.10b gives 3 and is
  // refused. The version is read as decimal and the locale as hexadecimal.
  if (!guid || std::sscanf(w[3].c_str(), "%u.%u%c", &major, &minor, &tail) != 2 ||
      std::sscanf(w[4].c_str(), "%x%c", &lcid, &tail) != 1 || major > 0xFFFF || minor > 0xFFFF)
    return false;
  lib.name = w[1];
  lib.guid = *guid;
  lib.major = static_cast<WORD>(major);
  lib.minor = static_cast<WORD>(minor);
  lib.lcid = lcid;
  lib.help = w[5];
  return true;
}

// The words are interface NAME GUID BASE FLAGS HELP.
bool addInterface(Library& lib, const std::vector<std::string>& w) {
  auto guid = parseGuid(w[2]);
  if (!guid) return false;
  TypeEntry t{w[4].find("dual") != std::string::npos ? TKIND_DISPATCH : TKIND_INTERFACE, w[1], w[5], w[3],
              *guid, 0, {}};
  // With a comma at both ends, each flag can be searched for as a whole word, wherever it stands
  // in the list.
  std::string flags = "," + w[4] + ",";
  if (flags.find(",dual,") != std::string::npos) t.flags |= TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION;
  if (flags.find(",oleautomation,") != std::string::npos) t.flags |= TYPEFLAG_FOLEAUTOMATION;
  lib.types.push_back(std::move(t));
  return true;
}

bool addMethod(Library& lib, const std::vector<std::string>& w) {
  char* end = nullptr;
  long id = std::strtol(w[2].c_str(), &end, 10);
  // strtol stops at the first character outside the number, so 12x is refused.
  if (*end) return false;
  lib.types.back().methods.push_back({w[1], w[3], static_cast<MEMBERID>(id), {}});
  return true;
}

bool addLine(Library& lib, bool& haveLibrary, const std::vector<std::string>& w) {
  const std::string& what = w[0];
  // False after a coclass line, so method and param lines are refused until the next interface.
  bool inInterface = !lib.types.empty() && lib.types.back().kind != TKIND_COCLASS;
  if (what == "library" && w.size() == 6 && !haveLibrary) return haveLibrary = addLibrary(lib, w);
  if (what == "importlib" && w.size() == 2) return true;  // the automation types are built in
  if (what == "interface" && w.size() == 6) return addInterface(lib, w);
  if (what == "method" && w.size() == 4 && inInterface) return addMethod(lib, w);
  if (what == "param" && inInterface && !lib.types.back().methods.empty())
    return addParam(lib.types.back().methods.back(), w);
  if (what == "coclass" && w.size() == 5) {
    auto guid = parseGuid(w[2]);
    if (!guid) return false;
    // For a coclass the base field holds the name of its default interface, which
    // TypeInfo::referred looks up.
    lib.types.push_back({TKIND_COCLASS, w[1], w[4], w[3], *guid, TYPEFLAG_FCANCREATE, {}});
    return true;
  }
  return false;
}

}  // namespace

// The library line may stand anywhere, even after the types, but there must be exactly one:
// addLine refuses a second.
std::optional<Library> parse(const std::string& text) {
  Library lib;
  bool haveLibrary = false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto w = words(line);
    if (!w) return std::nullopt;
    if (w->empty()) continue;
    if (!addLine(lib, haveLibrary, *w)) return std::nullopt;
  }
  if (!haveLibrary) return std::nullopt;
  return lib;
}

// The target must be an initialised VARIANT, because VariantChangeType clears what it held before.
HRESULT defaultValue(const Param& param, VARIANT& value) {
  VariantVar text;
  text->bstrVal = toBstr(param.defaultText.value_or(""));
  if (!text->bstrVal) return E_OUTOFMEMORY;
  // Set only once the string exists, so that the type never claims a string that was not
  // allocated.
  text->vt = VT_BSTR;
  return VariantChangeType(&value, text.get(), 0, param.type.vt);
}

// UTF-16 never needs more units than UTF-8 has bytes, so the size plus a terminator is enough.
// Text that cannot be converted gives an empty string, which leaves null to mean that memory ran
// out.
BSTR toBstr(const std::string& text) {
  std::u16string wide(text.size() + 1, u'\0');
  int units = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
  return SysAllocString(units > 0 ? wide.c_str() : u"");
}

std::optional<std::string> toUtf8(LPCOLESTR text) {
  if (!text) return std::nullopt;
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::nullopt;
  // The count includes the terminator, which pop_back removes: abc needs 4 bytes and ends up as 3.
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
  out.pop_back();
  return out;
}

// A null or unconvertible name matches nothing.
bool sameName(LPCOLESTR a, const std::string& b) {
  auto text = toUtf8(a);
  return text && strcasecmp(text->c_str(), b.c_str()) == 0;
}

}  // namespace platform::typelib
