#include "script.h"

#include <algorithm>

namespace sim {

std::atomic<long> advisedSinks{0};

namespace {
std::u16string folded(std::u16string_view name) {
  std::u16string key(name);
  std::transform(key.begin(), key.end(), key.begin(), [](char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
  });
  return key;
}
}  // namespace

void Script::record(std::u16string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<std::u16string> Script::takeCalls() {
  std::lock_guard lock(mutex_);
  return std::exchange(calls_, {});
}

void Script::push(std::u16string_view method, Answer answer) {
  std::lock_guard lock(mutex_);
  pending_[folded(method)].push_back(std::move(answer));
}

std::optional<Answer> Script::take(std::u16string_view method) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(folded(method));
  if (it == pending_.end()) return std::nullopt;
  Answer answer = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) pending_.erase(it);
  return answer;
}

void Script::reset() {
  std::map<std::u16string, std::deque<Answer>> dropped;  // cleared after the lock
  std::lock_guard lock(mutex_);
  calls_.clear();
  dropped.swap(pending_);
}

Script& script() {
  static Script* instance = new Script;  // outlives objects released at exit
  return *instance;
}

}  // namespace sim
