// What the test commands set up and report: pending answers per method, the log of
// calls received, the number of advised sinks. Process-wide, because the gateway makes a
// new provider object on every connect, so a test scripts the next object's calls too.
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

class Script {
 public:
  void record(std::u16string call);
  std::vector<std::u16string> takeCalls();
  // Queued per method (names compared without regard to case), taken one per call.
  void push(std::u16string_view method, Answer answer);
  std::optional<Answer> take(std::u16string_view method);
  void reset();

 private:
  std::mutex mutex_;
  std::vector<std::u16string> calls_;
  std::map<std::u16string, std::deque<Answer>> pending_;
};

Script& script();

// Sinks advised on all simulator connection points in the process.
extern std::atomic<long> advisedSinks;

}  // namespace sim
