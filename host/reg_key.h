// An open registry key, closed when the holder goes.
#pragma once

#include <win/registry.h>

class RegKey {
 public:
  RegKey() = default;
  ~RegKey() { reset(); }
  // Not copyable, since two holders of one handle would close it twice.
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  LSTATUS open(HKEY parent, LPCSTR name, REGSAM access) {
    // The held key is closed before the open, so `parent` must not be this holder's own key.
    reset();
    return RegOpenKeyExA(parent, name, 0, access, &key_);
  }
  HKEY get() const { return key_; }
  void reset() {
    if (key_) RegCloseKey(key_);
    key_ = nullptr;
  }

 private:
  HKEY key_ = nullptr;
};
