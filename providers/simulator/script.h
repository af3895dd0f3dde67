// What the test commands set up and report: pending answers per method, the log of
// calls received, messages to raise inside a call, the HRESULTs that event calls
// returned, the number of advised sinks. Process-wide, because the gateway makes a new
// provider object on every connect, so a test scripts the next object's calls too.
// Every list has a bound: the oldest entries go first.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <win/holders.h>

namespace sim {

// How a scripted call answers instead of its normal way.
enum class Form { Fail, Value, Dispatch, TwoD, LBound1, NullBstr, NullPtr, SFalse };

struct Answer {
  Form form = Form::Value;
  HRESULT hr = S_OK;   // Form::Fail
  VariantVar value;    // Form::Value
};

// Where a message raised inside a call comes from.
enum class RaiseFrom { CallingThread, NewThread };

// A method as the log and the script name it, "Kind.Method" ("Robot.Move") or the
// controller's plain "Method", held as its static pieces: a call builds no name of its own.
class MethodName {
 public:
  // Implicit, for Call(u"get_Name"); a literal's length is known without counting.
  template <std::size_t N>
  MethodName(const char16_t (&method)[N]) : method_(method, N - 1) {}
  MethodName(std::u16string_view kind, std::u16string_view method) : kind_(kind), method_(method) {}

  std::size_t size() const {
    return kind_.empty() ? method_.size() : kind_.size() + 1 + method_.size();
  }
  void appendTo(std::u16string& out) const;
  std::u16string text() const;

 private:
  std::u16string_view kind_;  // empty for the controller's own methods
  std::u16string_view method_;
};

// What a test scripted for one call.
struct Scripted {
  std::optional<Answer> answer;
  std::optional<RaiseFrom> raise;
};

class Script {
 public:
  // Logs a call, method(arguments), and takes the answer and the raise queued for its
  // method, under one lock: every provider call passes here.
  Scripted enter(const MethodName& method, std::u16string arguments);
  // The calls logged, oldest first, each a line "method(arguments)".
  std::vector<std::u16string> takeCalls();
  // Queued per method (names compared without regard to case), taken one per call.
  HRESULT push(std::u16string_view method, Answer answer);
  HRESULT pushRaise(std::u16string_view method, RaiseFrom from);
  std::optional<RaiseFrom> takeRaise(std::u16string_view method);
  void recordEvent(HRESULT hr);
  std::vector<HRESULT> takeEvents();
  void reset();

 private:
  struct LoggedCall {
    MethodName method;  // static text
    std::u16string arguments;
    std::size_t bytes() const { return (method.size() + 2 + arguments.size()) * sizeof(char16_t); }
  };
  std::mutex mutex_;
  std::deque<LoggedCall> calls_;
  std::size_t callBytes_ = 0;  // of the lines in calls_
  std::map<std::u16string, std::deque<Answer>> pending_;
  std::map<std::u16string, std::deque<RaiseFrom>> raises_;
  std::size_t queued_ = 0;  // answers and raises pending, all methods together
  std::deque<HRESULT> events_;

  void recordLocked(LoggedCall call);
};

Script& script();

// Sinks advised on all simulator connection points in the process.
extern std::atomic<long> advisedSinks;

}  // namespace sim
