// The simulated controller's state: its variables, robots, tasks, commands and
// extensions. One World belongs to each controller object; the objects handed out for
// its parts share it, so two hand-outs of one robot move the same robot. Messages the
// state raises (a motion ended, a task changed state) are delivered to the controller's
// sinks from the world's event thread, never inside the call that caused them; the
// thread is joined on Disconnect and when the world goes.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <kel/kel_provider.h>
#include <win/holders.h>

#include "events.h"
#include "messages.h"
#include "values.h"

namespace sim {

class FileRoot;

// What a controller answers for a name it does not have, and for a command refused
// because the device is in a state that does not allow it.
constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(1168);  // ERROR_NOT_FOUND
constexpr HRESULT kBusy = HRESULT_FROM_WIN32(170);       // ERROR_BUSY

// The id attribute of one simulated thing.
class IdSlot {
 public:
  HRESULT get(VARIANT* out);
  HRESULT put(const VARIANT& id);

 private:
  std::mutex mutex_;
  std::optional<VariantVar> id_;  // none until one is put: most things never get an id
};

// A first value that owns memory (a text, an array of numbers), kept as static data: a
// variable makes it on each read until its first change, so a world is built without
// allocating values that nobody reads.
struct InitialValue {
  VARTYPE vt;                      // VT_BSTR, VT_ARRAY | VT_R8 or VT_ARRAY | VT_R4
  std::u16string_view text;        // of VT_BSTR
  std::span<const double> numbers;  // of an array
  HRESULT make(VARIANT* out) const;
};

// One variable. `type` is the VARTYPE its value keeps (VT_VARIANT: any value); a write
// of another type is refused with DISP_E_TYPEMISMATCH, a write of a read-only variable
// with E_ACCESSDENIED. Every write stamps the time; the first value bears the stamp `at`
// it is made with.
class VariableData {
 public:
  // A live variable computes its value and stamp on every read and takes no writes.
  using Live = std::function<HRESULT(VARIANT* value, Stamp* stamp)>;

  // The name and help are static text: a world of many variables is built without
  // copying them. `scalar` owns nothing (a number, a bool, VT_EMPTY); `initial` is static.
  VariableData(std::u16string_view name, VARTYPE type, std::u16string_view help, bool writable,
               VARIANT scalar, Stamp at);
  VariableData(std::u16string_view name, VARTYPE type, std::u16string_view help, bool writable,
               const InitialValue& initial, Stamp at);
  VariableData(std::u16string_view name, VARTYPE type, std::u16string_view help, Live live);

  const std::u16string_view name;
  const VARTYPE type;
  const std::u16string_view help;
  IdSlot id;

  HRESULT read(VARIANT* value, Stamp* stamp);
  HRESULT write(const VARIANT& value);  // as a client writes
  void set(VARIANT value);              // as the simulation changes it; takes the value over

 private:
  const bool writable_;
  const Live live_;
  std::mutex mutex_;
  VariantVar value_;
  const InitialValue* initial_ = nullptr;  // the value until the first change, made on read
  Stamp stamp_;
};

using VariablePtr = std::shared_ptr<VariableData>;

// The variables of one part, made in one block: a struct whose array `items` holds them
// in the order of their names. Each variable handed out keeps the whole block alive.
class VariableList {
 public:
  template <class Block>
  explicit VariableList(const std::shared_ptr<Block>& block)
      : owner_(block), items_(block->items) {}

  VariableData* at(std::size_t i) const { return &items_[i]; }
  HRESULT names(VARIANT* out) const;
  // A new variable object for name, or kNotFound.
  HRESULT handOut(BSTR name, IKelVariable** out) const;

 private:
  const std::shared_ptr<void> owner_;
  const std::span<VariableData> items_;
};

struct RobotData {
  static constexpr std::size_t kAxes = 6;
  RobotData(std::u16string name, Stamp made);

  const std::u16string name;
  IdSlot id;
  VariableList variables;
  VariableData *const position, *const speed, *const acceleration, *const state, *const chuck,
      *const tool;  // of variables
  std::mutex mutex;  // one motion at a time changes the position
};

// The names and help of tasks, commands and extensions are static text.
struct TaskData {
  TaskData(std::u16string_view name, std::u16string_view fileName, Stamp made);

  const std::u16string_view name;
  const std::u16string_view fileName;
  IdSlot id;
  VariableList variables;
  VariableData *const state, *const mode;  // of variables
  std::mutex mutex;
  bool deleted = false;  // guarded by mutex
};

struct CommandData {
  enum State : LONG { Idle = 0, Running = 1, Done = 2, Cancelled = 3, TimedOut = 4 };
  explicit CommandData(std::u16string_view name) : name(name) {}

  const std::u16string_view name;
  IdSlot id;
  std::mutex mutex;
  VariantVar parameters;
  LONG timeout = 0;  // milliseconds; 0 or less: none
  LONG state = Idle;
  std::chrono::steady_clock::time_point started;

  LONG currentState();  // with mutex held: a running command past its timeout has timed out
};

struct ExtensionData {
  // The first variable is the extension's setting: a writable VT_R8.
  ExtensionData(std::u16string_view name, std::u16string_view help, std::u16string_view setting,
                std::u16string_view settingHelp, double value, Stamp made);

  const std::u16string_view name;
  const std::u16string_view help;
  IdSlot id;
  VariableList variables;
  VariableData *const lastCommand, *const executions;  // of variables
  std::mutex mutex;  // one execution at a time counts
};

// Delivers queued messages to one connection point's sinks on a thread of its own. The
// thread holds the queue it serves, so a last release on the thread itself (a sink
// releasing the controller inside OnMessage) leaves it nothing freed to touch.
class EventThread : public std::enable_shared_from_this<EventThread> {
 public:
  explicit EventThread(std::shared_ptr<Sinks> sinks) : sinks_(std::move(sinks)) {}
  ~EventThread();

  // Queues a message, starting the thread when it is not running.
  void post(MessageContent content);
  // Waits until the thread has delivered what is queued and ended. On the thread itself
  // it returns at once and the thread ends on its own.
  void stop();

 private:
  void run();

  const std::shared_ptr<Sinks> sinks_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::list<MessageContent> queue_;  // unlike a deque, allocates nothing until a message comes
  std::thread thread_;
  bool alive_ = false;  // the thread runs and will take what is queued
  int stopping_ = 0;    // stops waiting for the thread
};

class World {
 public:
  explicit World(std::shared_ptr<Sinks> sinks) : World(std::move(sinks), now()) {}
  ~World() { events_->stop(); }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  VariableList variables;
  std::vector<std::unique_ptr<RobotData>> robots;  // as many as are set
  // The fixed parts, kept in the world itself.
  TaskData tasks[2];
  CommandData commands[3];
  ExtensionData extensions[2];
  // The files directory, opened (and made, if need be) on first use.
  const std::shared_ptr<FileRoot>& files();

  void post(MessageContent content) { events_->post(std::move(content)); }
  void stopEvents() { events_->stop(); }

 private:
  World(std::shared_ptr<Sinks> sinks, Stamp made);  // every variable starts stamped `made`

  const std::shared_ptr<EventThread> events_;
  std::once_flag filesOpened_;
  std::shared_ptr<FileRoot> files_;
};

}  // namespace sim
