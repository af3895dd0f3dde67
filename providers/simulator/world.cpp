/*
 * Builds the simulated controller's state and carries out reads, writes and message delivery on
 * it. Each part allocates its variables as one shared block, reaches the ones it changes through
 * fixed indices, and hands out variable objects that share ownership of that block. A variable
 * serves its value from a live function, from static initial data or from a stored VARIANT, the
 * last two under its own mutex. Messages take a separate path: post queues them and starts a
 * thread when none is alive, run delivers them in order, and stop joins that thread.
 */
#include "world.h"

#include <cstdlib>
#include <string>

#include "files.h"
#include "object.h"
#include "objects.h"

namespace sim {
namespace {

constexpr std::size_t kMaxQueued = 256;  // messages waiting for a slow client; more are dropped

// These helpers return plain VARIANTs that own no memory, which is what the `scalar` constructor
// of VariableData requires.
VARIANT longValue(LONG value) {
  VARIANT v;
  makeLong(value, &v);
  return v;
}
VARIANT doubleValue(double value) {
  VARIANT v;
  v.vt = VT_R8;
  v.dblVal = value;
  return v;
}
VARIANT floatValue(float value) {
  VARIANT v;
  v.vt = VT_R4;
  v.fltVal = value;
  return v;
}
VARIANT boolValue(bool value) {
  VARIANT v;
  makeBool(value, &v);
  return v;
}
VARIANT emptyValue() {
  VARIANT v;
  VariantInit(&v);
  return v;
}

// One array backs two defaults: kAxesAtZero spans all six zeros, kPointAtZero only the first
// three. VariableData keeps the address of an InitialValue, so these constants need static
// storage.
constexpr double kZeros[RobotData::kAxes] = {};
constexpr double kOnes[] = {1, 1};
constexpr InitialValue kNoText{VT_BSTR, u"", {}};
constexpr InitialValue kReady{VT_BSTR, u"ready", {}};
constexpr InitialValue kStopped{VT_BSTR, u"stopped", {}};
constexpr InitialValue kAxesAtZero{VT_ARRAY | VT_R8, {}, kZeros};
constexpr InitialValue kPointAtZero{VT_ARRAY | VT_R8, {}, {kZeros, 3}};
constexpr InitialValue kUnitAcceleration{VT_ARRAY | VT_R4, {}, kOnes};

// The variables of each part, in one block each (see VariableList).
struct WorldVariables {
  explicit WorldVariables(Stamp made)
      : items{{u"counter", VT_I4, u"A number the client may set", true, longValue(0), made},
              {u"speed", VT_R8, u"Override speed in percent", true, doubleValue(100), made},
              {u"position", VT_ARRAY | VT_R8, u"A point of three coordinates", true,
               kPointAtZero, made},
              {u"message", VT_BSTR, u"A text for the operator", true, kNoText, made},
              {u"scratch", VT_VARIANT, u"Keeps whatever is written to it", true, emptyValue(),
               made}} {}
  VariableData items[5];
};

// The order is fixed: RobotData binds its pointers by index, 0 for position up to 5 for tool.
// Inserting an entry in the middle would silently bind them to the wrong variables.
struct RobotVariables {
  explicit RobotVariables(Stamp made)
      : items{{u"position", VT_ARRAY | VT_R8, u"Axis positions 1 to 6, in degrees", false,
               kAxesAtZero, made},
              {u"speed", VT_R4, u"Speed set by speed", false, floatValue(10), made},
              {u"acceleration", VT_ARRAY | VT_R4,
               u"Acceleration and deceleration set by accelerate", false, kUnitAcceleration,
               made},
              {u"state", VT_BSTR, u"ready, held or halted", false, kReady, made},
              {u"chuck", VT_BOOL, u"Whether the gripper holds a part", false, boolValue(false),
               made},
              {u"tool", VT_BSTR, u"The tool chosen by change", false, kNoText, made}} {}
  VariableData items[6];
};

// TaskData takes state from index 0 and mode from index 1.
struct TaskVariables {
  explicit TaskVariables(Stamp made)
      : items{{u"state", VT_BSTR, u"stopped, running or deleted", false, kStopped, made},
              {u"mode", VT_I4, u"The mode of the last start or stop", false, longValue(0),
               made}} {}
  VariableData items[2];
};

// The first is the extension's setting.
struct ExtensionVariables {
  ExtensionVariables(std::u16string_view setting, std::u16string_view help, double value,
                     Stamp made)
      : items{{setting, VT_R8, help, true, doubleValue(value), made},
              {u"lastCommand", VT_BSTR, u"The last command executed", false, kNoText, made},
              {u"executions", VT_I4, u"Commands executed so far", false, longValue(0), made}} {}
  VariableData items[3];
};

// PELORUS_SIMULATOR_ROBOTS: how many robots a controller has (1 to 64, else 2), so that
// a benchmark can drive as many robots as it has clients.
int robotCount() {
  const char* set = getenv("PELORUS_SIMULATOR_ROBOTS");
  if (!set || !*set) return 2;
  char* end = nullptr;
  long count = std::strtol(set, &end, 10);
  // The whole text must be a number in range: "8" gives 8, while "8x", "0" and "65" all give 2. A
  // number too large for long is clamped by strtol and so fails the range check as well.
  return *end == '\0' && count >= 1 && count <= 64 ? static_cast<int>(count) : 2;
}

}  // namespace

// An id that was never put reads as VT_EMPTY with success, not as an error.
HRESULT IdSlot::get(VARIANT* out) {
  VARIANT none;
  VariantInit(&none);
  std::lock_guard lock(mutex_);
  return VariantCopy(out, id_ ? id_->get() : &none);
}

HRESULT IdSlot::put(const VARIANT& id) {
  // The copy is made before the lock and the swap, so a failed copy leaves the old id in place.
  std::optional<VariantVar> copy(std::in_place);
  if (HRESULT hr = VariantCopy(copy->get(), &id); FAILED(hr)) return hr;
  std::lock_guard lock(mutex_);
  std::swap(id_, copy);  // the old id is cleared after the lock
  return S_OK;
}

HRESULT InitialValue::make(VARIANT* out) const {
  // The mask strips the array flag to leave the element type: VT_ARRAY | VT_R4 becomes VT_R4.
  return vt == VT_BSTR ? makeText(text, out) : makeNumberArray(vt & VT_TYPEMASK, numbers, out);
}

VariableData::VariableData(std::u16string_view name, VARTYPE type, std::u16string_view help,
                           bool writable, VARIANT scalar, Stamp at)
    : name(name), type(type), help(help), writable_(writable), value_(scalar), stamp_(at) {}

VariableData::VariableData(std::u16string_view name, VARTYPE type, std::u16string_view help,
                           bool writable, const InitialValue& initial, Stamp at)
    : name(name), type(type), help(help), writable_(writable), initial_(&initial),
      stamp_(at) {}

VariableData::VariableData(std::u16string_view name, VARTYPE type, std::u16string_view help,
                           Live live)
    : name(name), type(type), help(help), writable_(false),
      live_(std::move(live)) {}

// Either pointer may be null when the caller wants only the other half. A non-null `value` must be
// an initialised VARIANT, because VariantCopy clears its destination first.
HRESULT VariableData::read(VARIANT* value, Stamp* stamp) {
  if (live_) {
    // Computing into locals leaves the caller's outputs untouched when the live function fails. No
    // lock is held during the call.
    VariantVar computed;
    Stamp at;
    if (HRESULT hr = live_(computed.get(), &at); FAILED(hr)) return hr;
    if (value) *value = computed.detach();
    if (stamp) *stamp = at;
    return S_OK;
  }
  // Value and stamp are read under one lock, so they belong to the same change.
  std::lock_guard lock(mutex_);
  if (stamp) *stamp = stamp_;
  if (!value) return S_OK;
  return initial_ ? initial_->make(value) : VariantCopy(value, value_.get());
}

HRESULT VariableData::write(const VARIANT& value) {
  if (!writable_) return E_ACCESSDENIED;
  // Types must match exactly and nothing is converted: a VT_I4 of 50 written to a VT_R8 variable
  // is refused.
  if (type != VT_VARIANT && value.vt != type) return DISP_E_TYPEMISMATCH;
  VariantVar copy;
  if (HRESULT hr = VariantCopy(copy.get(), &value); FAILED(hr)) return hr;
  set(copy.detach());
  return S_OK;
}

// Checks neither writable_ nor the type, which lets the simulation change read-only variables;
// callers must pass a value of the variable's own type.
void VariableData::set(VARIANT value) {
  VariantVar taken(value);
  Stamp at = now();
  std::lock_guard lock(mutex_);
  std::swap(value_, taken);  // the old value is cleared after the lock
  // Must change together with value_: while initial_ is set, read ignores the stored value.
  initial_ = nullptr;
  stamp_ = at;
}

HRESULT VariableList::names(VARIANT* out) const {
  std::vector<std::u16string> names;
  names.reserve(items_.size());
  for (const VariableData& v : items_) names.emplace_back(v.name);
  return makeStringArray(names, out);
}

// Names are compared exactly, including case, and *out is written only on success.
HRESULT VariableList::handOut(BSTR name, IKelVariable** out) const {
  std::u16string_view wanted = viewOf(name);
  for (VariableData& v : items_) {
    if (v.name != wanted) continue;
    // This shared_ptr points at one element but counts references on the whole block, so the
    // variable stays valid after its robot or task is gone.
    ComPtr<Variable> made = make<Variable>(VariablePtr(owner_, &v));
    if (!made) return E_OUTOFMEMORY;
    *out = made.detach();
    return S_OK;
  }
  return kNotFound;
}

RobotData::RobotData(std::u16string name, Stamp made)
    : name(std::move(name)), variables(std::make_shared<RobotVariables>(made)),
      position(variables.at(0)), speed(variables.at(1)), acceleration(variables.at(2)),
      state(variables.at(3)), chuck(variables.at(4)), tool(variables.at(5)) {}

TaskData::TaskData(std::u16string_view name, std::u16string_view fileName, Stamp made)
    : name(name), fileName(fileName), variables(std::make_shared<TaskVariables>(made)),
      state(variables.at(0)), mode(variables.at(1)) {}

// Expiry is noticed only when someone asks. With a timeout of 500, a command still reads Running
// at 499 ms and turns TimedOut at 500; the result is stored, so later calls return it too.
LONG CommandData::currentState() {
  if (state == Running && timeout > 0 &&
      std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(timeout))
    state = TimedOut;
  return state;
}

ExtensionData::ExtensionData(std::u16string_view name, std::u16string_view help,
                             std::u16string_view setting, std::u16string_view settingHelp,
                             double value, Stamp made)
    : name(name), help(help),
      variables(std::make_shared<ExtensionVariables>(setting, settingHelp, value, made)),
      lastCommand(variables.at(1)), executions(variables.at(2)) {}

World::World(std::shared_ptr<Sinks> sinks, Stamp made)
    : variables(std::make_shared<WorldVariables>(made)),
      tasks{{u"T_MAIN", u"main.prg", made}, {u"T_SUB", u"sub.prg", made}},
      commands{CommandData(u"home"), CommandData(u"reset"), CommandData(u"calibrate")},
      extensions{{u"Vision", u"A camera", u"exposure", u"Exposure in milliseconds", 10, made},
                 {u"Conveyor", u"A belt conveyor", u"speed", u"Belt speed in metres per second",
                  0.5, made}},
      events_(std::make_shared<EventThread>(std::move(sinks))) {
  const int count = robotCount();
  robots.reserve(count);
  for (int i = 1; i <= count; ++i) {
    std::string name = "R" + std::to_string(i);
    // Robots are held by pointer because their mutexes make them immovable. Widening the name
    // character by character works since it is plain ASCII, such as "R1".
    robots.push_back(std::make_unique<RobotData>(std::u16string(name.begin(), name.end()), made));
  }
}

const std::shared_ptr<FileRoot>& World::files() {
  // Concurrent first callers wait for a single open, and later calls reuse its result.
  std::call_once(filesOpened_, [&] { files_ = FileRoot::open(); });
  return files_;
}

EventThread::~EventThread() {
  // Destroying a joinable std::thread would terminate the process, and the last reference may be
  // dropped on that very thread, where a join is impossible.
  if (thread_.joinable()) thread_.detach();  // only its own last reference ends it
}

void EventThread::post(MessageContent content) {
  std::lock_guard lock(mutex_);
  if (queue_.size() >= kMaxQueued) return;
  queue_.push_back(std::move(content));
  // The thread can have ended with thread_ still joinable: one started while a stop is waiting
  // sees stopping_ above zero, empties the queue and finishes without anyone joining it.
  if (!alive_) {
    // A thread that ended has left the lock for good, so joining it here is short.
    if (thread_.joinable()) thread_.join();
    try {
      thread_ = std::thread([self = shared_from_this()] { self->run(); });
      alive_ = true;
    } catch (const std::system_error&) {
      queue_.clear();  // no thread: the messages cannot be delivered
      return;
    }
  }
  wake_.notify_one();
}

void EventThread::run() {
  objectCreated();  // the library stays loaded while the thread runs
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ > 0 || !queue_.empty(); });
    // The wait also returns for a stop with messages left, so the loop ends only once the queue is
    // empty and everything queued is delivered first.
    if (queue_.empty()) break;
    MessageContent content = std::move(queue_.front());
    queue_.pop_front();
    // Delivery runs without the lock, so other threads can keep posting and a sink can itself
    // cause a post without deadlock.
    lock.unlock();
    deliver(sinks_->snapshot(), std::move(content), 0);
    lock.lock();
  }
  // Cleared under the same lock that saw the empty queue; otherwise a post in between could leave
  // its message with a thread that no longer looks.
  alive_ = false;
  lock.unlock();
  objectDestroyed();
}

void EventThread::stop() {
  std::thread ending;
  {
    std::lock_guard lock(mutex_);
    if (thread_.get_id() == std::this_thread::get_id()) return;
    // A count rather than a flag, so that one stop finishing does not cancel another still
    // waiting.
    ++stopping_;
    ending = std::move(thread_);
    wake_.notify_all();
  }
  // Joined outside the lock, because run needs the mutex to empty the queue and end.
  if (ending.joinable()) ending.join();
  std::lock_guard lock(mutex_);
  --stopping_;
}

}  // namespace sim
