// A setting in whole units from the environment.
#pragma once

#include <cctype>
#include <cerrno>
#include <cstdlib>

// Unset, empty or not a plain number in [0, max]: the default.
inline unsigned long envSetting(const char* variable, unsigned long fallback, unsigned long max) {
  const char* text = std::getenv(variable);
  if (!text || !*text || !std::isdigit(static_cast<unsigned char>(*text))) return fallback;
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text, &end, 10);
  if (*end || errno || value > max) return fallback;
  return value;
}
