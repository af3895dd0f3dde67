// The machine's host name, which the gateway publishes its server under, and the
// escaping a naming id or kind needs in the string form of a name.
//
//   "kel.kel/" + escaped(computerName()) + ".Server"
#pragma once

#include <unistd.h>

#include <string>

namespace pelorus_test {

inline std::string computerName() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

// A naming id or kind with '/', '.' and '\\' escaped by a backslash.
inline std::string escaped(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (ch == '/' || ch == '.' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

}  // namespace pelorus_test
