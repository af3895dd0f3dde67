// RegKey: an open registry key, closed when the holder goes. Movable, not copyable.
#pragma once

#include <utility>

#include "registry.h"

class RegKey {
 public:
  RegKey() = default;
  explicit RegKey(HKEY owned) noexcept : key_(owned) {}
  RegKey(RegKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
  RegKey& operator=(RegKey&& other) noexcept {
    if (this != &other) reset(std::exchange(other.key_, nullptr));
    return *this;
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() { reset(); }

  LSTATUS open(HKEY parent, LPCSTR name, REGSAM access) {
    return RegOpenKeyExA(parent, name, 0, access, out());
  }
  HKEY get() const noexcept { return key_; }
  // Closes the key held and lends the slot for a call to fill.
  HKEY* out() noexcept {
    reset();
    return &key_;
  }
  void reset(HKEY owned = nullptr) noexcept {
    if (HKEY old = std::exchange(key_, owned)) RegCloseKey(old);
  }

 private:
  HKEY key_ = nullptr;
};

// The reads of one RegReadGroup's lifetime, on its thread, check for changes once.
class RegReadGroup {
 public:
  RegReadGroup() noexcept { PelorusRegBeginReadGroup(); }
  ~RegReadGroup() { PelorusRegEndReadGroup(); }
  RegReadGroup(const RegReadGroup&) = delete;
  RegReadGroup& operator=(const RegReadGroup&) = delete;
};
