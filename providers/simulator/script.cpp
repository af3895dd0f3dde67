/*
 * Keeps the test script and the logs that provider calls share. A call goes through enter, which
 * logs it and takes at most one queued answer and one queued raise for its method; push and
 * pushRaise fill those queues, and takeCalls and takeEvents empty the logs. The members are
 * guarded by mutex_, and recordLocked and takeFirst rely on their caller to hold it. queued_ must
 * match the entries in pending_ and raises_ together.
 */
#include "script.h"

#include <algorithm>

namespace sim {

std::atomic<long> advisedSinks{0};

namespace {

constexpr std::size_t kMaxCalls = 10000;
constexpr std::size_t kMaxCallBytes = 4 << 20;  // of call text kept, oldest dropped first
constexpr std::size_t kMaxQueued = 10000;
constexpr std::size_t kMaxEvents = 100000;

// Folds A to Z alone, so an answer pushed for ROBOT.MOVE and a call of Robot.Move meet at the key
// robot.move.
std::u16string folded(std::u16string_view name) {
  std::u16string key(name);
  std::transform(key.begin(), key.end(), key.begin(), [](char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
  });
  return key;
}

template <class T>
void pushBounded(std::deque<T>& list, T item, std::size_t bound) {
  if (list.size() == bound) list.pop_front();
  list.push_back(std::move(item));
}

template <class T>
std::optional<T> takeFirst(std::map<std::u16string, std::deque<T>>& queues,
                           std::u16string_view method, std::size_t& queued) {
  if (queues.empty()) return std::nullopt;
  auto it = queues.find(folded(method));
  if (it == queues.end()) return std::nullopt;
  // front() needs an entry: a key is added together with its first entry and erased with its last.
  T first = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) queues.erase(it);
  --queued;
  return first;
}

}  // namespace

void MethodName::appendTo(std::u16string& out) const {
  if (!kind_.empty()) {
    out += kind_;
    out += u'.';
  }
  out += method_;
}

std::u16string MethodName::text() const {
  std::u16string name;
  appendTo(name);
  return name;
}

Scripted Script::enter(const MethodName& method, std::u16string arguments) {
  std::lock_guard lock(mutex_);
  recordLocked({method, std::move(arguments)});
  if (pending_.empty() && raises_.empty()) return {};  // the usual case: no name made
  std::u16string name = method.text();
  return {takeFirst(pending_, name, queued_), takeFirst(raises_, name, queued_)};
}

void Script::recordLocked(LoggedCall call) {
  callBytes_ += call.bytes();
  calls_.push_back(std::move(call));
  // The newest call is kept even if it alone exceeds kMaxCallBytes. bytes() counts the line as
  // takeCalls writes it: Robot.GoHome() is 14 characters, 28 bytes.
  while (calls_.size() > 1 && (calls_.size() > kMaxCalls || callBytes_ > kMaxCallBytes)) {
    callBytes_ -= calls_.front().bytes();
    calls_.pop_front();
  }
}

std::vector<std::u16string> Script::takeCalls() {
  std::deque<LoggedCall> calls;
  {
    // Only the swap needs the lock; the lines are built after it, so provider calls do not wait
    // for them.
    std::lock_guard lock(mutex_);
    calls.swap(calls_);
    callBytes_ = 0;
  }
  std::vector<std::u16string> lines;
  lines.reserve(calls.size());
  for (const LoggedCall& call : calls) {
    std::u16string& line = lines.emplace_back();
    line.reserve(call.method.size() + 2 + call.arguments.size());
    call.method.appendTo(line);
    line += u'(';
    line += call.arguments;
    line += u')';
  }
  return lines;
}

HRESULT Script::push(std::u16string_view method, Answer answer) {
  std::lock_guard lock(mutex_);
  // Answers and raises share one limit, and a full script refuses the new entry: dropping the
  // oldest would hand later answers to the wrong calls.
  if (queued_ == kMaxQueued) return E_OUTOFMEMORY;
  pending_[folded(method)].push_back(std::move(answer));
  ++queued_;
  return S_OK;
}

HRESULT Script::pushRaise(std::u16string_view method, RaiseFrom from) {
  std::lock_guard lock(mutex_);
  if (queued_ == kMaxQueued) return E_OUTOFMEMORY;
  raises_[folded(method)].push_back(from);
  ++queued_;
  return S_OK;
}

std::optional<RaiseFrom> Script::takeRaise(std::u16string_view method) {
  std::lock_guard lock(mutex_);
  return takeFirst(raises_, method, queued_);
}

void Script::recordEvent(HRESULT hr) {
  std::lock_guard lock(mutex_);
  pushBounded(events_, hr, kMaxEvents);
}

std::vector<HRESULT> Script::takeEvents() {
  std::lock_guard lock(mutex_);
  std::vector<HRESULT> taken(events_.begin(), events_.end());
  events_.clear();
  return taken;
}

void Script::reset() {
  // Declared before the lock, so it is destroyed after the lock is released: an answer's VARIANT
  // may release an object, and that object's code could call back into the script.
  std::map<std::u16string, std::deque<Answer>> dropped;  // cleared after the lock
  std::lock_guard lock(mutex_);
  calls_.clear();
  callBytes_ = 0;
  dropped.swap(pending_);
  raises_.clear();
  queued_ = 0;
  events_.clear();
}

Script& script() {
  static Script* instance = new Script;  // outlives objects released at exit
  return *instance;
}

}  // namespace sim
