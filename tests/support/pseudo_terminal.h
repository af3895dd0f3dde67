// A pseudo terminal for a child process's standard input and error.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace pelorus_test {

// A pseudo terminal: the test types on one side, the child has the other as its
// terminal. The test keeps the child's side open too, so nothing is lost when it ends.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    device_ = ptsname(master_);
    slave_ = open(device_.c_str(), O_RDWR | O_NOCTTY);
  }
  ~PseudoTerminal() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return slave_ >= 0; }
  const std::string& device() const { return device_; }
  void type(const std::string& keys) const {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // What the child has written so far (nothing is taken out of the terminal).
  std::string peek() {
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    char chunk[4096];
    for (ssize_t n; (n = read(master_, chunk, sizeof chunk)) > 0;) seen_.append(chunk, n);
    return seen_;
  }
  // What the child wrote (and the terminal echoed), once the child has ended.
  std::string screen() const {
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    std::string text = seen_;
    char chunk[4096];
    for (ssize_t n; (n = read(master_, chunk, sizeof chunk)) > 0;) text.append(chunk, n);
    return text;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string device_;
  std::string seen_;
};

}  // namespace pelorus_test
