/*
 * Writes values as lines of a registry file and parses such a file into a list of entries. For
 * reading, decode brings the content to UTF-8, logicalLines joins wrapped lines and keeps their
 * numbers, and parseRegFile goes through them with a LineReader, leaving the part after "=" to
 * readValue. For writing, valueLine chooses quotes, dword: or a hex list by type and content.
 * String data is UTF-8 in a Value but UTF-16 in hex lists, so both directions convert it. Parsing
 * only builds entries and does not touch the registry, so an error anywhere in the file throws
 * before the caller has any entry to apply.
 */
#include "regfile.h"

#include <win/codepage.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "data.h"

namespace {

// The bytes 34 12 become the unit 0x1234. A last odd byte would be dropped silently, so callers
// check for an even length. The casts to unsigned char keep bytes from 0x80 up from being
// sign-extended into the other half.
std::u16string fromLittleEndian(std::string_view bytes) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                   static_cast<unsigned char>(bytes[i + 1]) << 8);
  return units;
}

// Escapes just the two characters that quotedText unescapes: C:\a is written as "C:\\a".
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + '"';
}

// The parser splits the file at line breaks before it looks at quotes, so quoted text cannot hold
// one.
bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != text.npos; }

// Text that fits between quotes: valid UTF-8 with exactly one terminator, at the end.
bool plainString(std::string_view text) {
  // readValue adds one terminator to quoted text, so only data of that shape survives the round
  // trip. "ab" without a terminator, or with two, has to go out as a hex list, which keeps every
  // terminator as it is.
  return !text.empty() && text.back() == '\0' && text.find('\0') == text.size() - 1 &&
         !hasLineBreak(text) && platform::utf8ToUtf16Strict(text.substr(0, text.size() - 1));
}

// hex(...):aa,bb,... with lines wrapped the way registry files wrap them.
std::string hexList(std::string line, const std::string& kind, const std::vector<BYTE>& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // `line` already holds the name and "=", so these count towards the width at which the list
  // wraps.
  line += kind + ":";
  for (std::size_t i = 0; i < data.size(); ++i) {
    line += digits[data[i] >> 4];
    line += digits[data[i] & 0xF];
    // No comma follows the last byte; hexData would take an empty item after it for an error.
    if (i + 1 == data.size()) break;
    line += ',';
    // Wraps only after a comma. A line of up to 76 characters grows by 3 to at most 79, and the
    // backslash makes it 80; a long name can exceed that, and then the list wraps after its first
    // byte.
    if (line.size() > 76) {
      out += line + "\\\r\n";
      line = "  ";
    }
  }
  return out + line;
}

// Terminators are part of the data and are converted with the text: "a" with its null becomes 61
// 00 00 00. Text that is not valid UTF-8 has no UTF-16 form and stops the writing with an error.
std::vector<BYTE> utf16Bytes(const Value& value) {
  std::string_view text(reinterpret_cast<const char*>(value.data.data()), value.data.size());
  std::optional<std::u16string> units = platform::utf8ToUtf16Strict(text);
  if (!units) throw ToolError("value \"" + value.name + "\" holds text that is not valid UTF-8");
  std::vector<BYTE> out;
  for (char16_t u : *units) {
    out.push_back(static_cast<BYTE>(u & 0xFF));
    out.push_back(static_cast<BYTE>(u >> 8));
  }
  return out;
}

// Reading: a cursor over one logical line.
class LineReader {
 public:
  // Keeps a view, not a copy, so the line's text must outlive the reader.
  LineReader(std::string_view text, int line) : text_(text), line_(line) {}

  [[noreturn]] void error(const std::string& what) const {
    throw ToolError("line " + std::to_string(line_) + ": " + what);
  }
  void skipSpaces() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  // The cursor moves only on a match, so callers can try one form after another from the same
  // place. The comparison is case-sensitive.
  bool take(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  // Takes everything up to the end of the line, so a later call gives an empty view.
  std::string_view rest() {
    skipSpaces();
    std::string_view r = text_.substr(pos_);
    pos_ = text_.size();
    return r;
  }
  // A quoted string with \\ and \" escapes; the cursor stands on the opening quote.
  std::string quotedText() {
    std::string out;
    // Skips the opening quote unchecked; callers ask atQuote first.
    ++pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        // Any other escape is refused, so an unescaped path such as "C:\temp" gives an error and
        // not a changed string.
        if (pos_ == text_.size() || (text_[pos_] != '\\' && text_[pos_] != '"'))
          error("a backslash in quotes must be followed by \\ or \"");
        c = text_[pos_++];
      }
      out += c;
    }
    error("a quoted string has no closing quote");
  }
  bool atQuote() const { return pos_ < text_.size() && text_[pos_] == '"'; }

 private:
  std::string_view text_;
  int line_;
  std::size_t pos_ = 0;
};

std::vector<BYTE> hexData(LineReader& in, std::string_view list) {
  std::vector<BYTE> out;
  while (!list.empty() && (list.back() == ' ' || list.back() == '\t')) list.remove_suffix(1);
  // An empty list is valid and means data of zero bytes; past this point each item must hold a
  // byte.
  if (list.empty()) return out;
  for (std::size_t start = 0;;) {
    std::size_t comma = list.find(',', start);
    std::string_view item = list.substr(start, comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    // One digit is enough, so "a" is 0x0A. An empty item, from a doubled or trailing comma, is an
    // error.
    if (item.empty() || item.size() > 2 ||
        item.find_first_not_of("0123456789abcdefABCDEF") != item.npos)
      in.error("\"" + std::string(item) + "\" is not a hex byte");
    out.push_back(static_cast<BYTE>(std::strtoul(std::string(item).c_str(), nullptr, 16)));
    if (comma == list.npos) return out;
    start = comma + 1;
  }
}

// The value part of a value line: -, "text", dword:N, hex:..., hex(T):...
void readValue(LineReader& in, RegEntry& entry) {
  in.skipSpaces();
  Value& value = entry.value;
  if (in.atQuote()) {
    std::string text = in.quotedText();
    if (!in.rest().empty()) in.error("text after the closing quote");
    value.type = REG_SZ;
    value.data.assign(text.begin(), text.end());
    // The quotes hold no terminator, so it is added here, the counterpart of what valueLine cuts
    // off.
    value.data.push_back(0);
    return;
  }
  if (in.take("dword:")) {
    std::string_view digits = in.rest();
    // At most 8 digits, so the number fits 32 bits; "2a" is stored as 2A 00 00 00.
    if (digits.empty() || digits.size() > 8 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != digits.npos)
      in.error("dword: takes up to 8 hex digits");
    value.type = REG_DWORD;
    value.data = littleEndian(std::strtoul(std::string(digits).c_str(), nullptr, 16), 4);
    return;
  }
  if (in.take("hex:")) {
    value.type = REG_BINARY;
    value.data = hexData(in, in.rest());
    return;
  }
  if (in.take("hex(")) {
    std::string_view rest = in.rest();
    std::size_t close = rest.find("):");
    std::string_view type = rest.substr(0, close);
    // substr with npos is harmless above, and this check comes before `close` is used as a
    // position.
    if (close == rest.npos || type.empty() || type.size() > 8 ||
        type.find_first_not_of("0123456789abcdefABCDEF") != type.npos)
      in.error("hex( must be followed by a hex type number and \"):\"");
    value.type = static_cast<DWORD>(std::strtoul(std::string(type).c_str(), nullptr, 16));
    value.data = hexData(in, rest.substr(close + 2));
    if (value.type == REG_SZ || value.type == REG_EXPAND_SZ || value.type == REG_MULTI_SZ) {
      // Checked before the conversion, because fromLittleEndian ignores an odd last byte.
      if (value.data.size() % 2 != 0) in.error("UTF-16 text with an odd number of bytes");
      std::string_view bytes(reinterpret_cast<const char*>(value.data.data()), value.data.size());
      std::optional<std::string> text = platform::utf16ToUtf8Strict(fromLittleEndian(bytes));
      if (!text) in.error("the UTF-16 text is not well formed");
      // No terminator is added here: the list holds its own, and data stored without one stays so.
      value.data.assign(text->begin(), text->end());
    }
    return;
  }
  // take has moved the cursor even if more text follows the "-", which does no harm, as only the
  // error is left.
  if (in.take("-") && in.rest().empty()) {
    entry.kind = RegEntry::Kind::deleteValue;
    return;
  }
  in.error("a value is \"text\", dword:, hex:, hex(N): or -");
}

// The file as UTF-8, whatever of the two encodings it came in.
std::string decode(const std::string& content) {
  // The byte order mark decides: EF BB BF is cut off, FF FE means little-endian UTF-16, and
  // content with neither is taken as it stands.
  if (content.rfind("\xEF\xBB\xBF", 0) == 0) return content.substr(3);
  if (content.rfind("\xFF\xFE", 0) != 0) return content;
  std::string_view body = std::string_view(content).substr(2);
  if (body.size() % 2 != 0) throw ToolError("the UTF-16 file has an odd number of bytes");
  std::optional<std::string> text = platform::utf16ToUtf8Strict(fromLittleEndian(body));
  if (!text) throw ToolError("the UTF-16 file is not well formed");
  return *text;
}

// `number` is the first of the joined lines, so an error in a wrapped hex list names the line
// where the value starts.
struct LogicalLine {
  std::string text;
  int number;
};

// Lines joined where one ends in a backslash (only hex lists wrap; quoted text and
// key lines end in a quote or a bracket). Leading blanks go.
std::vector<LogicalLine> logicalLines(const std::string& text) {
  std::vector<LogicalLine> lines;
  bool continued = false;
  int number = 0;
  // With `<=` a text that ends in a line break gives one more, empty line, which parseRegFile
  // skips. The loop ends because `start` moves past the size after the last line.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t first = line.find_first_not_of(" \t");
    line = first == std::string::npos ? "" : line.substr(first);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (continued)
      lines.back().text += line;
    else
      lines.push_back({line, number});
    // Blanks at the end are gone by now, so a backslash followed by spaces still continues the
    // line. It is removed before the next piece is added: "hex:01,\" and "  02" join to
    // "hex:01,02".
    continued = !line.empty() && line.back() == '\\';
    if (continued) lines.back().text.pop_back();
  }
  return lines;
}

}  // namespace

std::string valueLine(const Value& value) {
  // Names are written in quotes and have no hex form to fall back on, unlike data, so such a value
  // cannot be written.
  if (hasLineBreak(value.name))
    throw ToolError("value \"" + value.name + "\" has a line break in its name");
  std::string line = (value.name.empty() ? std::string("@") : quoted(value.name)) + "=";
  std::string_view text(reinterpret_cast<const char*>(value.data.data()), value.data.size());
  switch (value.type) {
    case REG_SZ:
      if (plainString(text)) return line + quoted(text.substr(0, text.size() - 1));
      return hexList(line, "hex(1)", utf16Bytes(value));
    case REG_EXPAND_SZ:
      return hexList(line, "hex(2)", utf16Bytes(value));
    case REG_MULTI_SZ:
      return hexList(line, "hex(7)", utf16Bytes(value));
    case REG_DWORD:
      // The bytes 2A 00 00 00 are written as dword:0000002a. Data of another size cannot be shown
      // that way and falls through to the hex form with the type number, which keeps its length.
      if (value.data.size() == 4) {
        char number[16];
        std::snprintf(number, sizeof number, "%08x",
                      static_cast<unsigned>(value.data[0] | value.data[1] << 8 |
                                            value.data[2] << 16 | value.data[3] << 24));
        return line + "dword:" + number;
      }
      break;
    case REG_BINARY:
      return hexList(line, "hex", value.data);
    default:
      break;
  }
  // The remaining types are written as raw bytes with their number in hex, which readValue stores
  // back without conversion.
  char kind[24];
  std::snprintf(kind, sizeof kind, "hex(%x)", static_cast<unsigned>(value.type));
  return hexList(line, kind, value.data);
}

std::vector<RegEntry> parseRegFile(const std::string& content) {
  std::vector<RegEntry> entries;
  bool header = false;
  bool inKey = false;
  for (const LogicalLine& logical : logicalLines(decode(content))) {
    const std::string& text = logical.text;
    LineReader in(text, logical.number);
    // Blank lines and comments are skipped before the header is looked for, so they may also stand
    // above it.
    if (text.empty() || text[0] == ';') continue;
    if (!header) {
      if (text != kRegFileHeader)
        in.error(std::string("not a registry file: the first line must be \"") + kRegFileHeader +
                 "\"");
      header = true;
      continue;
    }
    RegEntry entry{RegEntry::Kind::value, logical.number, {}, {}};
    if (text[0] == '[') {
      if (text.back() != ']') in.error("a key line ends with ]");
      // Without the "-" one character goes from each end; with it two go from the front, so
      // "[-HKLM\A]" leaves "HKLM\A".
      bool remove = text.size() > 2 && text[1] == '-';
      std::string path = text.substr(remove ? 2 : 1, text.size() - (remove ? 3 : 2));
      // The registry takes names up to a null: one inside would name another key.
      if (path.find('\0') != std::string::npos) in.error("a key name cannot hold a null character");
      try {
        entry.key = parseKeyPath(path);
      } catch (const ToolError& e) {
        // Thrown again through the reader, so that the message gains the line number.
        in.error(e.what());
      }
      entry.kind = remove ? RegEntry::Kind::deleteKey : RegEntry::Kind::key;
      if (remove && entry.key.sub.empty()) in.error("a root key cannot be deleted");
      // A deleted key opens no section: value lines after it are refused until the next key line.
      inKey = !remove;
      entries.push_back(std::move(entry));
      continue;
    }
    if (!inKey) in.error("a value line outside of a key section");
    // While inKey is set, the last entry is the section's key line or a value below it, and both
    // carry the section's key.
    entry.key = entries.back().key;
    if (in.atQuote()) {
      entry.value.name = in.quotedText();
      if (entry.value.name.find('\0') != std::string::npos)
        in.error("a value name cannot hold a null character");
    } else if (!in.take("@")) {
      in.error("a value line starts with \"name\" or @");
    }
    in.skipSpaces();
    if (!in.take("=")) in.error("= is missing after the value name");
    // Fills in type and data, or turns the entry into deleteValue when the line ends in "=-".
    readValue(in, entry);
    entries.push_back(std::move(entry));
  }
  // Reached without a header only if every line was blank or a comment.
  if (!header) throw ToolError("the file is empty");
  return entries;
}
