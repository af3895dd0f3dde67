// Access rules: which role a caller has. One rule a line, first match wins:
//
//   cert:GLOB  ROLE     the TLS subject, or its CN, matches the glob
//   addr:IP    ROLE     the peer address is IP, or lies in IP/BITS
//   *          ROLE     anyone
//
// ROLE is none, observe, operate or admin; blank lines and lines starting with # say
// nothing; a caller no rule matches has none.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/caller.h"

enum class Role { none, observe, operate, admin };
const char* roleName(Role role);

class AccessRules {
 public:
  // Everyone operates: a gateway without a rules file.
  static AccessRules open();
  // Parses rules text; on a fault gives nothing and "line N: why" in `error`.
  static std::optional<AccessRules> parse(std::string_view text, std::string& error);
  // Reads and parses `file`, refusing one that users other than its owner may write.
  static std::optional<AccessRules> load(const std::string& file, std::string& error);

  Role roleOf(const Caller& caller) const;
  bool isOpen() const { return open_; }

 private:
  struct Network {
    std::array<std::uint8_t, 16> bytes{};  // IPv4 as IPv4-mapped IPv6
    int bits = 0;
    bool contains(const std::array<std::uint8_t, 16>& address) const;
  };
  struct Rule {
    enum class Kind { cert, addr, anyone } kind;
    std::string glob;
    Network network;
    Role role;
  };
  static std::optional<Rule> parseRule(std::string_view pattern, Role role, std::string& why);

  std::vector<Rule> rules_;
  bool open_ = false;
};

// The rules in force, shared by every request thread and swapped whole on a reload, so
// a request sees either the old rules or the new ones.
namespace acl {
std::shared_ptr<const AccessRules> currentRules();
void installRules(std::shared_ptr<const AccessRules> rules);
// The role of this thread's caller under the rules in force.
Role currentRole();
// What an object handed out now belongs to: the caller's identity while rules hold,
// nobody in particular (null) under the open rules.
std::shared_ptr<const std::string> ownerForCurrentCaller();
// Whether this thread's caller may use an object, or end or replace a session, that
// `owner` holds: its own, or any as admin, or any under the open rules.
bool mayUseOwnedBy(const std::string* owner);
// Whether a request must pass the frame's gate at all: rules other than the open ones,
// or an audit trail. The rules and the trail say what they hold as they are installed.
bool enforcing();
void setRulesOpen(bool open);
void setAuditing(bool on);
}  // namespace acl
