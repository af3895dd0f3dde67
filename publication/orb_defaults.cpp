#include "orb_defaults.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

extern char** environ;

namespace orb_defaults {
namespace {

// Each group goes in whole or not at all: the two thread limits must stay ordered, so a
// user who sets either sets both.
const std::vector<Setting> kGroups[] = {
    // Beyond 256 connections new ones share the pool (at most maxServerThreadPoolSize
    // threads, 100 by default) instead of each getting a thread of its own.
    {{"threadPerConnectionUpperLimit", "256"}, {"threadPerConnectionLowerLimit", "192"}},
    // A connection that has carried no whole request for 30 s is closed, so a request whose
    // end never arrives (or arrives a byte at a time) cannot hold a thread: the ORB's scan
    // sees to it, where a per-request timeout would add a poll() to every request and lets
    // such requests through. The period must stay a multiple of the scan's, so the two go
    // together.
    {{"scanGranularity", "5"}, {"inConScanPeriod", "30"}},
};

std::string trimmed(const std::string& text) {
  const char* blank = " \t\r\n";
  std::size_t first = text.find_first_not_of(blank);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

std::string configFile(int argc, char** argv) {
  std::string file = "/etc/omniORB.cfg";
  if (const char* named = std::getenv("OMNIORB_CONFIG"); named && *named) file = named;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "-ORBconfigFile") == 0) file = argv[i + 1];
  return file;
}

// Calls each(name, value) for the "name = value" lines of the file; "# ..." comments
// name nothing, and "= value" continuation lines name nothing ("").
template <class Each>
void forEachFileSetting(const std::string& file, Each each) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    line = trimmed(line);
    std::size_t equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
    each(trimmed(line.substr(0, equals)), trimmed(line.substr(equals + 1)));
  }
}

std::string fileValue(const std::string& file, const std::string& name) {
  std::string value;
  forEachFileSetting(file, [&](const std::string& key, const std::string& text) {
    if (key == name) value = text;
  });
  return value;
}

// The transport's own settings are all named ssl...; its endpoints and addresses are
// spelled giop:ssl and ssliop. Loading it when in doubt costs only the loading, so the
// names are matched without regard to case.
bool namesTls(const char* name, std::size_t length) {
  return length >= 3 && strncasecmp(name, "ssl", 3) == 0;
}
bool valueNamesTls(const char* value) {
  return strcasestr(value, "giop:ssl") || strcasestr(value, "ssliop");
}

}  // namespace

bool asksForTls(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-ORB", 4) == 0 && namesTls(argv[i] + 4, std::strlen(argv[i] + 4)))
      return true;
    if (valueNamesTls(argv[i])) return true;
  }
  for (char** entry = environ; entry && *entry; ++entry) {
    if (std::strncmp(*entry, "ORB", 3) != 0) continue;
    const char* name = *entry + 3;
    const char* equals = std::strchr(name, '=');
    if (!equals) continue;
    if (namesTls(name, static_cast<std::size_t>(equals - name)) || valueNamesTls(equals + 1))
      return true;
  }
  bool asked = false;
  forEachFileSetting(configFile(argc, argv), [&](const std::string& key, const std::string& value) {
    asked = asked || namesTls(key.c_str(), key.size()) || valueNamesTls(value.c_str());
  });
  return asked;
}

std::string userValue(int argc, char** argv, const std::string& name) {
  const std::string option = "-ORB" + name;
  std::string value;
  for (int i = 1; i + 1 < argc; ++i)
    if (option == argv[i]) value = argv[i + 1];
  if (!value.empty()) return value;
  if (const char* env = std::getenv(("ORB" + name).c_str()); env && *env) return env;
  return fileValue(configFile(argc, argv), name);
}

std::vector<Setting> missing(int argc, char** argv) {
  std::vector<Setting> out;
  for (const std::vector<Setting>& group : kGroups) {
    bool given = false;
    for (const Setting& s : group) given = given || !userValue(argc, argv, s.first).empty();
    if (!given) out.insert(out.end(), group.begin(), group.end());
  }
  return out;
}

}  // namespace orb_defaults
