/*
 * Reads a registry script into a tree of keys, then writes that tree under HKEY_CLASSES_ROOT or
 * takes it out again. The text passes through substitution, lexer and parser, and only a complete
 * tree reaches the functions that touch the registry. Registration goes from parent to child and
 * removal from child to parent over the same tree, which lets a failed registration be undone by
 * the ordinary removal. Only the test hook outlives a call.
 */
#include "host/registry_script.h"

#include <strings.h>

#include <cctype>

#include <win/reg_key.h>
#include <win/registry.h>

namespace registry_script {
namespace {

KeyWritten keyWrittenHook = nullptr;

// Levels of blocks a script may nest, the root's counted: far more than any script needs.
constexpr int kMaxLevels = 512;

// A path containing "it's" is inserted as "it''s", which the lexer reads back as "it's". This
// works where the placeholder stands inside single quotes in the script.
std::string quotesDoubled(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// The script with "%MODULE%" and "%MODULEFILE%" replaced; any other '%' is outside the
// notation.
std::optional<std::string> substituted(std::string_view script, const std::string& modulePath) {
  std::size_t slash = modulePath.find_last_of("/\\");
  const struct {
    std::string_view name;
    std::string text;
  } kReplaced[] = {
      {"%MODULE%", quotesDoubled(modulePath)},
      {"%MODULEFILE%", quotesDoubled(slash == std::string::npos ? modulePath : modulePath.substr(slash + 1))},
  };
  std::string out;
  for (std::size_t i = 0; i < script.size();) {
    if (script[i] != '%') {
      out += script[i++];
      continue;
    }
    bool known = false;
    for (const auto& r : kReplaced) {
      // Both percent signs are part of the compared name, so "%MODULE%" cannot match the start of
      // "%MODULEFILE%" and the table's order does not matter. The inserted text is not scanned
      // again, so a '%' in the path itself is harmless.
      if (script.substr(i, r.name.size()) != r.name) continue;
      out += r.text;
      i += r.name.size();
      known = true;
      break;
    }
    if (!known) return std::nullopt;
  }
  return out;
}

struct Token {
  enum Kind { word, quoted, open, close, equals, end } kind;
  std::string text;
};

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // nullopt for an unterminated quote.
  std::optional<Token> next() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    if (at_ == text_.size()) return Token{Token::end, {}};
    char c = text_[at_];
    if (c == '=') {
      ++at_;
      return Token{Token::equals, "="};
    }
    if (c == '\'') {
      std::string out;
      // A doubled quote stands for one quote and a single one ends the text: 'a''b' gives a'b.
      // Spaces, braces and '=' are plain characters in here.
      for (++at_; at_ < text_.size(); ++at_) {
        if (text_[at_] != '\'') {
          out += text_[at_];
        } else if (at_ + 1 < text_.size() && text_[at_ + 1] == '\'') {
          out += '\'';
          ++at_;
        } else {
          ++at_;
          return Token{Token::quoted, out};
        }
      }
      return std::nullopt;
    }
    // The character here is no space, '=' or quote, so the word has at least one character and the
    // lexer always moves on. As those three also end a word, a='b' splits into three tokens
    // without spaces.
    std::size_t start = at_;
    while (at_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[at_])) &&
           text_[at_] != '=' && text_[at_] != '\'')
      ++at_;
    std::string word(text_.substr(start, at_ - start));
    // A brace alone opens or closes a block; one inside a word ("{GUID}") is a name.
    if (word == "{") return Token{Token::open, word};
    if (word == "}") return Token{Token::close, word};
    return Token{Token::word, word};
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// A quoted token never counts as a keyword, so a key called val can still be written as 'val'.
bool is(const Token& t, const char* keyword) {
  return t.kind == Token::word && strcasecmp(t.text.c_str(), keyword) == 0;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : lexer_(text) {}

  std::optional<std::vector<Key>> script() {
    std::vector<Key> keys;
    if (!advance()) return std::nullopt;
    // An empty script is an error, not an empty list. Several HKCR blocks may follow one another;
    // their keys end up in one list.
    if (token_.kind == Token::end) return std::nullopt;
    while (token_.kind != Token::end) {
      if (!is(token_, "HKCR") || !advance()) return std::nullopt;
      if (!block(keys)) return std::nullopt;
    }
    return keys;
  }

 private:
  bool advance() {
    std::optional<Token> t = lexer_.next();
    if (!t) return false;
    token_ = std::move(*t);
    return true;
  }
  bool isName() const { return token_.kind == Token::word || token_.kind == Token::quoted; }

  // "= s 'text'" (the text bare or quoted).
  bool text(std::string& out) {
    // Each test looks at the current token and the advance() after it moves on, so the order of
    // the terms is the grammar. On success the current token is the one after the text.
    if (token_.kind != Token::equals || !advance() || !is(token_, "s") || !advance() || !isName())
      return false;
    out = token_.text;
    return advance();
  }

  // '{' entries '}', the current token being the '{'. Blocks nest at most kMaxLevels
  // deep, so neither the parser nor registration recurses off its stack.
  bool block(std::vector<Key>& keys, Key* owner = nullptr, int level = 1) {
    // The root block is level 1, so level 512 is accepted and 513 refused.
    if (level > kMaxLevels || token_.kind != Token::open || !advance()) return false;
    while (token_.kind != Token::close) {
      if (token_.kind == Token::end) return false;
      if (is(token_, "val")) {
        // The root block has no owner, so a "val" directly under HKCR is refused.
        if (!owner || !advance() || !isName()) return false;
        Value value{token_.text, {}};
        if (!advance() || !text(value.text)) return false;
        owner->values.push_back(std::move(value));
        continue;
      }
      Key key;
      while (is(token_, "NoRemove") || is(token_, "ForceRemove")) {
        (is(token_, "NoRemove") ? key.noRemove : key.forceRemove) = true;
        if (!advance()) return false;
      }
      // An empty name would address the parent key itself and a backslash would reach several
      // levels down; refusing both keeps each Key exactly one level below its parent.
      if (!isName() || token_.text.empty() || token_.text.find('\\') != std::string::npos)
        return false;
      key.name = token_.text;
      if (!advance()) return false;
      if (token_.kind == Token::equals) {
        std::string value;
        if (!text(value)) return false;
        key.defaultValue = std::move(value);
      }
      // `key` is still a local here, so the pointer to it stays valid while the nested block adds
      // values; it is moved into the list only afterwards.
      if (token_.kind == Token::open && !block(key.subKeys, &key, level + 1)) return false;
      keys.push_back(std::move(key));
    }
    return advance();
  }

  Lexer lexer_;
  Token token_{Token::end, {}};
};

LSTATUS setText(HKEY key, const std::string& name, const std::string& text) {
  // An empty name sets the key's default value. The size includes the terminating null that REG_SZ
  // data carries, so "abc" is stored as 4 bytes.
  return RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
}

LSTATUS registerKey(HKEY parent, const std::string& parentPath, const Key& key) {
  if (key.forceRemove) {
    LSTATUS rc = RegDeleteTreeA(parent, key.name.c_str());
    // A tree that is not there yet is the normal case on a first registration, not a failure.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return rc;
  }
  RegKey opened;
  LSTATUS rc = RegCreateKeyExA(parent, key.name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                               opened.out(), nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  if (key.defaultValue && (rc = setText(opened.get(), "", *key.defaultValue)) != ERROR_SUCCESS)
    return rc;
  for (const Value& value : key.values)
    if ((rc = setText(opened.get(), value.name, value.text)) != ERROR_SUCCESS) return rc;
  std::string path = parentPath + "\\" + key.name;
  // The hook runs after the key's own values are set and before its subkeys are made; `path` is
  // built for it alone and plays no part in the registry calls.
  if (keyWrittenHook && !keyWrittenHook(path)) return ERROR_CANTWRITE;
  for (const Key& sub : key.subKeys)
    if ((rc = registerKey(opened.get(), path, sub)) != ERROR_SUCCESS) return rc;
  return ERROR_SUCCESS;
}

void unregisterKey(HKEY parent, const Key& key) {
  RegKey opened;
  // A key that cannot be opened is passed over, which also lets this run over a tree that was only
  // partly written.
  if (opened.open(parent, key.name.c_str(), KEY_ALL_ACCESS) != ERROR_SUCCESS) return;
  // Subkeys go first, so that the count below sees only those that remain after the script's own
  // are deleted.
  for (const Key& sub : key.subKeys) unregisterKey(opened.get(), sub);
  for (const Value& value : key.values) RegDeleteValueA(opened.get(), value.name.c_str());
  if (key.noRemove) return;
  DWORD subKeys = 0;
  if (RegQueryInfoKeyA(opened.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS ||
      subKeys > 0)
    return;  // a subkey the script does not name keeps the key
  // The handle is closed before the key is deleted through its parent.
  opened.reset();
  RegDeleteKeyA(parent, key.name.c_str());
}

}  // namespace

std::optional<std::vector<Key>> parse(std::string_view script, const std::string& modulePath) {
  std::optional<std::string> text = substituted(script, modulePath);
  if (!text) return std::nullopt;
  return Parser(*text).script();
}

HRESULT apply(std::string_view script, const std::string& modulePath, bool registering) {
  std::optional<std::vector<Key>> keys = parse(script, modulePath);
  if (!keys) return kSyntaxError;
  if (!registering) {
    for (const Key& key : *keys) unregisterKey(HKEY_CLASSES_ROOT, key);
    return S_OK;
  }
  for (const Key& key : *keys) {
    if (LSTATUS rc = registerKey(HKEY_CLASSES_ROOT, "HKCR", key); rc != ERROR_SUCCESS) {
      // The undo covers the whole script, not just the keys reached; those not yet created are
      // skipped. `rc` keeps the first error, which the caller gets whatever happens during the
      // undo.
      for (const Key& written : *keys) unregisterKey(HKEY_CLASSES_ROOT, written);
      return HRESULT_FROM_WIN32(rc);
    }
  }
  return S_OK;
}

void setKeyWrittenHook(KeyWritten hook) { keyWrittenHook = hook; }

}  // namespace registry_script
