/*
 * Parses an ordered list of rules and finds a caller's role by walking it until one matches.
 * load() checks the file and hands its text to parse(), which splits each line into pattern and
 * role and lets parseRule() build the rule; one bad line rejects the whole text. Addresses are
 * compared as 16 bytes, so one prefix test serves IPv4 and IPv6. The acl part publishes a finished
 * rule set through an atomic shared pointer, and mirrors whether it is open in a plain flag that
 * is cheaper to test.
 */
#include "access/rules.h"

#include <arpa/inet.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// The carriage return lets files with CRLF line ends parse like others.
constexpr std::string_view kBlank = " \t\r";

std::string_view trimmed(std::string_view text) {
  std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Compares with roleName(), so parsing and printing share one spelling; case matters.
std::optional<Role> roleNamed(std::string_view name) {
  for (Role role : {Role::none, Role::observe, Role::operate, Role::admin})
    if (name == roleName(role)) return role;
  return std::nullopt;
}

// An IPv4 or IPv6 address as 16 bytes, IPv4 (and IPv4-mapped IPv6) as ::ffff:a.b.c.d.
std::optional<std::array<std::uint8_t, 16>> addressBytes(const std::string& text, bool& v4) {
  // inet_pton gives network byte order, so the leading bits of the address come first and a prefix
  // can be compared from byte 0.
  std::array<std::uint8_t, 16> bytes{};
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(&bytes[12], &a4, 4);
    v4 = true;
    return bytes;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    std::memcpy(bytes.data(), &a6, 16);
    static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    v4 = std::memcmp(bytes.data(), mapped, 12) == 0;
    return bytes;
  }
  return std::nullopt;
}

// The value of the CN in a subject written "/C=DE/CN=line1" or "CN=line1,O=Plant".
std::string commonName(const std::string& subject) {
  for (std::size_t at = subject.find("CN="); at != std::string::npos;
       at = subject.find("CN=", at + 1)) {
    // Accepts "CN=" only at the start of a component, so the tail of a longer key such as "XCN="
    // is passed over.
    if (at != 0 && subject[at - 1] != '/' && subject[at - 1] != ',' && subject[at - 1] != ' ')
      continue;
    std::size_t end = subject.find_first_of("/,", at + 3);
    return subject.substr(at + 3, end == std::string::npos ? end : end - at - 3);
  }
  return {};
}

// An empty text never matches, so "cert:*" does not cover a caller without a certificate. With
// flags 0 a "*" also spans slashes, which subjects like "/C=DE/CN=line1" need.
bool globMatches(const std::string& glob, const std::string& text) {
  return !text.empty() && fnmatch(glob.c_str(), text.c_str(), 0) == 0;
}

}  // namespace

const char* roleName(Role role) {
  switch (role) {
    case Role::none: return "none";
    case Role::observe: return "observe";
    case Role::operate: return "operate";
    case Role::admin: return "admin";
  }
  return "none";
}

bool AccessRules::Network::contains(const std::array<std::uint8_t, 16>& address) const {
  int whole = bits / 8, rest = bits % 8;
  if (std::memcmp(bytes.data(), address.data(), whole) != 0) return false;
  // Also keeps a full 128-bit prefix from reading a byte past the array.
  if (rest == 0) return true;
  std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (bytes[whole] & mask) == (address[whole] & mask);
}

AccessRules AccessRules::open() {
  AccessRules rules;
  // Only this factory sets the flag; a parsed file holding just "* operate" gives the same roles
  // but does not count as open.
  rules.open_ = true;
  rules.rules_.push_back({Rule::Kind::anyone, {}, {}, Role::operate});
  return rules;
}

// `why` must come in empty, since the cert branch judges success by it.
std::optional<AccessRules::Rule> AccessRules::parseRule(std::string_view pattern, Role role,
                                                        std::string& why) {
  Rule rule{Rule::Kind::anyone, {}, {}, role};
  if (pattern == "*") return rule;
  if (pattern.starts_with("cert:")) {
    rule.kind = Rule::Kind::cert;
    rule.glob = std::string(pattern.substr(5));
    if (rule.glob.empty()) why = "cert: needs a pattern";
    return why.empty() ? std::optional(rule) : std::nullopt;
  }
  if (!pattern.starts_with("addr:")) {
    why = "a rule starts with cert:, addr: or *";
    return std::nullopt;
  }
  rule.kind = Rule::Kind::addr;
  std::string text(pattern.substr(5));
  std::size_t slash = text.find('/');
  std::string host = text.substr(0, slash);
  bool v4 = false;
  auto bytes = addressBytes(host, v4);
  if (!bytes) {
    why = "not an IP address: " + host;
    return std::nullopt;
  }
  int maxBits = v4 ? 32 : 128, bits = maxBits;
  if (slash != std::string::npos) {
    std::string count = text.substr(slash + 1);
    char* end = nullptr;
    errno = 0;
    // An empty count gives -1, and the test below stops at n < 0 before it reaches the null `end`.
    // Overflow shows in errno, trailing characters such as in "8x" in *end.
    long n = count.empty() ? -1 : std::strtol(count.c_str(), &end, 10);
    if (errno || n < 0 || n > maxBits || *end) {
      why = "not a prefix length of 0 to " + std::to_string(maxBits) + ": " + count;
      return std::nullopt;
    }
    bits = static_cast<int>(n);
  }
  rule.network.bytes = *bytes;
  // IPv4 lies behind 96 fixed bits, so /8 is stored as 104 and a single address as 128.
  rule.network.bits = bits + (v4 ? 96 : 0);
  return rule;
}

// Text with no rules is valid and gives an empty list, under which roleOf() answers none for
// everyone.
std::optional<AccessRules> AccessRules::parse(std::string_view text, std::string& error) {
  AccessRules rules;
  int number = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = trimmed(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Blank and comment lines count too, so the number in an error is the one an editor shows.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    // The role is the last word, so a certificate pattern may hold blanks.
    std::size_t split = line.find_last_of(kBlank);
    std::string why;
    std::optional<Role> role;
    if (split == std::string_view::npos)
      why = "a rule is a pattern and a role";
    else if (!(role = roleNamed(line.substr(split + 1))))
      why = "not a role (none, observe, operate, admin): " + std::string(line.substr(split + 1));
    std::optional<Rule> rule;
    // Skipped when the role is already at fault; `rule` then stays empty and the first reason is
    // reported.
    if (why.empty()) rule = parseRule(trimmed(line.substr(0, split)), *role, why);
    if (!rule) {
      error = "line " + std::to_string(number) + ": " + why;
      return std::nullopt;
    }
    rules.rules_.push_back(std::move(*rule));
  }
  return rules;
}

std::optional<AccessRules> AccessRules::load(const std::string& file, std::string& error) {
  struct stat st{};
  if (stat(file.c_str(), &st) != 0) {
    error = file + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    error = file + ": not a regular file";
    return std::nullopt;
  }
  // Mode 0664 is refused for its group write bit, while 0644 passes.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    error = file + ": writable by users other than its owner (mode " + mode +
            "); make it writable by its owner only (chmod go-w)";
    return std::nullopt;
  }
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  // Tests the input stream, not `text`: inserting an empty file sets failbit on `text` although
  // nothing went wrong.
  if (!in) {
    error = file + ": cannot be read";
    return std::nullopt;
  }
  auto rules = parse(text.str(), error);
  if (!rules) error = file + ": " + error;
  return rules;
}

Role AccessRules::roleOf(const Caller& caller) const {
  bool v4 = false;
  // Empty when the address is not numeric, such as "local" for a Unix socket; addr: rules then
  // cannot match, but cert: and * still can.
  auto address = addressBytes(caller.address, v4);
  const std::string cn = commonName(caller.subject);
  for (const Rule& rule : rules_) {
    switch (rule.kind) {
      case Rule::Kind::anyone: return rule.role;
      case Rule::Kind::cert:
        if (globMatches(rule.glob, caller.subject) || globMatches(rule.glob, cn)) return rule.role;
        break;
      case Rule::Kind::addr:
        if (address && rule.network.contains(*address)) return rule.role;
        break;
    }
  }
  return Role::none;
}

namespace acl {
namespace {
// Starts true to agree with the open rules `installed` begins with.
std::atomic<bool> rulesOpen{true};
std::atomic<bool> auditing{false};
}  // namespace

void setRulesOpen(bool open) { rulesOpen.store(open); }
void setAuditing(bool on) { auditing.store(on); }
// Reads two flags without taking a reference on the rules or the log, so a request with nothing to
// enforce costs little.
bool enforcing() { return !rulesOpen.load(std::memory_order_relaxed) || auditing.load(std::memory_order_relaxed); }

namespace {
std::atomic<std::shared_ptr<const AccessRules>> installed{
    std::make_shared<const AccessRules>(AccessRules::open())};
}  // namespace

std::shared_ptr<const AccessRules> currentRules() { return installed.load(); }
// `rules` must not be null: it is dereferenced here and by the users of currentRules(). Its
// openness is read first because the store moves the pointer away.
void installRules(std::shared_ptr<const AccessRules> rules) {
  const bool open = rules->isOpen();
  installed.store(std::move(rules));
  setRulesOpen(open);
}
// The temporary pointer keeps this rule set alive until roleOf() returns, even if another is
// installed meanwhile.
Role currentRole() { return currentRules()->roleOf(currentCaller()); }

std::shared_ptr<const std::string> ownerForCurrentCaller() {
  if (currentRules()->isOpen()) return nullptr;
  // Copies the identity, because the thread's caller changes with the next request while the owner
  // stays with the object.
  return std::make_shared<const std::string>(currentCaller().identity());
}

bool mayUseOwnedBy(const std::string* owner) {
  // An object handed out under the open rules has no owner and stays usable by anyone after
  // stricter rules are installed.
  if (!owner) return true;
  // Held in a local so that both checks use the same rules if a reload comes between them.
  auto rules = currentRules();
  if (rules->isOpen()) return true;
  const Caller& caller = currentCaller();
  return caller.identity() == *owner || rules->roleOf(caller) == Role::admin;
}
}  // namespace acl
