#include "host/version_info.h"

#include <string>

namespace {

// One node of the block: wLength, wValueLength, wType, the key in UTF-16 with its
// terminator, padding to 32 bits, the value, padding, and the children.
struct Node {
  std::u16string key;
  std::vector<BYTE> value;
  WORD valueLength;  // in words for text, in bytes for binary
  bool text;
  std::vector<Node> children;
};

void putWord(std::vector<BYTE>& out, WORD w) {
  out.push_back(static_cast<BYTE>(w));
  out.push_back(static_cast<BYTE>(w >> 8));
}
void align(std::vector<BYTE>& out) {
  while (out.size() % 4) out.push_back(0);
}

void write(std::vector<BYTE>& out, const Node& node) {
  align(out);
  std::size_t start = out.size();
  putWord(out, 0);
  putWord(out, node.valueLength);
  putWord(out, node.text ? 1 : 0);
  for (char16_t c : node.key) putWord(out, c);
  putWord(out, 0);
  align(out);
  out.insert(out.end(), node.value.begin(), node.value.end());
  for (const Node& child : node.children) write(out, child);
  WORD length = static_cast<WORD>(out.size() - start);
  out[start] = static_cast<BYTE>(length);
  out[start + 1] = static_cast<BYTE>(length >> 8);
}

Node text(std::u16string key, const std::u16string& value) {
  std::vector<BYTE> bytes;
  for (char16_t c : value) putWord(bytes, c);
  putWord(bytes, 0);
  return {std::move(key), bytes, static_cast<WORD>(value.size() + 1), true, {}};
}

std::vector<BYTE> dwords(std::initializer_list<DWORD> values) {
  std::vector<BYTE> out;
  for (DWORD v : values) {
    putWord(out, static_cast<WORD>(v));
    putWord(out, static_cast<WORD>(v >> 16));
  }
  return out;
}

std::vector<BYTE> build() {
  // VS_FIXEDFILEINFO: signature, structure version, file and product version 1.0.0.1,
  // flags mask and flags, VOS_NT_WINDOWS32, VFT_APP, no subtype, no date.
  std::vector<BYTE> fixed = dwords({0xFEEF04BD, 0x00010000, 0x00010000, 0x00000001, 0x00010000,
                                    0x00000001, 0x3F, 0, 0x00040004, 1, 0, 0, 0});
  Node strings{u"040904B0", {}, 0, true,
               {text(u"CompanyName", u"Pelorus"), text(u"FileDescription", u"Pelorus gateway"),
                text(u"FileVersion", u"1.0.0.1"), text(u"InternalName", u"Pelorus"),
                text(u"OLESelfRegister", u""), text(u"OriginalFilename", u"pelorus"),
                text(u"ProductName", u"Pelorus"), text(u"ProductVersion", u"1.0.0.1")}};
  Node translation{u"Translation", dwords({0x04B00409}), 4, false, {}};
  Node root{u"VS_VERSION_INFO", fixed, static_cast<WORD>(fixed.size()), false,
            {{u"StringFileInfo", {}, 0, true, {strings}},
             {u"VarFileInfo", {}, 0, true, {translation}}}};
  std::vector<BYTE> out;
  write(out, root);
  return out;
}

}  // namespace

const std::vector<BYTE>& versionInfo() {
  static const std::vector<BYTE> block = build();
  return block;
}
