// ScHandle: an open service manager or service handle, closed when the holder goes.
// Movable, not copyable.
#pragma once

#include <utility>

#include "service.h"

// Holds at most one handle, with null meaning none; moves and resets swap the slot with
// std::exchange, so a moved-from holder is empty and its destructor closes nothing.
class ScHandle {
 public:
  ScHandle() = default;
  explicit ScHandle(SC_HANDLE owned) noexcept : handle_(owned) {}
  ScHandle(ScHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  ScHandle& operator=(ScHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() { reset(); }

  SC_HANDLE get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }
  // The argument must not be the handle already held, which would be closed yet kept.
  void reset(SC_HANDLE owned = nullptr) noexcept {
    if (SC_HANDLE old = std::exchange(handle_, owned)) CloseServiceHandle(old);
  }

 private:
  SC_HANDLE handle_ = nullptr;
};
