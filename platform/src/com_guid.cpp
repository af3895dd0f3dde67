// Task memory and the braced text form of GUIDs.
#include <cstdlib>

#include <win/com.h>

namespace {
constexpr int kGuidChars = 38;  // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}

int hexValue(OLECHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

// Reads `digits` hex digits at text[pos]; false on anything else.
bool readHex(LPCOLESTR text, int pos, int digits, unsigned long& value) {
  value = 0;
  for (int i = pos; i < pos + digits; ++i) {
    int d = hexValue(text[i]);
    if (d < 0) return false;
    value = value * 16 + static_cast<unsigned>(d);
  }
  return true;
}

// Exactly the braced form, nothing before or after it.
bool parseBracedForm(LPCOLESTR text, GUID& out) {
  for (int i = 0; i < kGuidChars; ++i)
    if (text[i] == 0) return false;
  if (text[0] != u'{' || text[37] != u'}' || text[kGuidChars] != 0) return false;
  if (text[9] != u'-' || text[14] != u'-' || text[19] != u'-' || text[24] != u'-') return false;
  unsigned long v = 0;
  GUID g{};
  if (!readHex(text, 1, 8, v)) return false;
  g.Data1 = static_cast<DWORD>(v);
  if (!readHex(text, 10, 4, v)) return false;
  g.Data2 = static_cast<WORD>(v);
  if (!readHex(text, 15, 4, v)) return false;
  g.Data3 = static_cast<WORD>(v);
  static constexpr int kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!readHex(text, kBytePos[i], 2, v)) return false;
    g.Data4[i] = static_cast<BYTE>(v);
  }
  out = g;
  return true;
}

// Bad text leaves the null id behind, as Windows does.
HRESULT parseBraced(LPCOLESTR text, GUID& out) {
  if (parseBracedForm(text, out)) return S_OK;
  out = GUID_NULL;
  return CO_E_CLASSSTRING;
}

HRESULT guidToTaskString(REFGUID guid, LPOLESTR* text) {
  if (!text) return E_INVALIDARG;
  *text = static_cast<LPOLESTR>(CoTaskMemAlloc((kGuidChars + 1) * sizeof(OLECHAR)));
  if (!*text) return E_OUTOFMEMORY;
  StringFromGUID2(guid, *text, kGuidChars + 1);
  return S_OK;
}
}  // namespace

extern "C" {

LPVOID CoTaskMemAlloc(SIZE_T bytes) { return std::malloc(bytes ? bytes : 1); }

LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T bytes) {
  if (block && bytes == 0) {  // a zero size frees the block
    std::free(block);
    return nullptr;
  }
  return std::realloc(block, bytes ? bytes : 1);
}

void CoTaskMemFree(LPVOID block) { std::free(block); }

int StringFromGUID2(REFGUID guid, LPOLESTR text, int capacity) {
  if (!text || capacity < kGuidChars + 1) return 0;
  const platform::GuidText braced = platform::bracedGuid(guid);
  for (int i = 0; i <= kGuidChars; ++i) text[i] = static_cast<OLECHAR>(braced.text[i]);
  return kGuidChars + 1;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) { return guidToTaskString(clsid, text); }
HRESULT StringFromIID(REFIID iid, LPOLESTR* text) { return guidToTaskString(iid, text); }

HRESULT IIDFromString(LPCOLESTR text, LPIID iid) {
  if (!iid) return E_INVALIDARG;
  if (!text) {  // as documented: no text means the null id
    *iid = IID_NULL;
    return S_OK;
  }
  return parseBraced(text, *iid);
}

// Text that is not in braces is taken as a ProgID, as Windows does.
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
  if (!clsid) return E_INVALIDARG;
  if (!text) {
    *clsid = CLSID_NULL;
    return S_OK;
  }
  if (text[0] == u'{') return parseBraced(text, *clsid);
  return CLSIDFromProgID(text, clsid);
}

}  // extern "C"
