/*
 * Answers the controller's calls from a World that it also passes to the robots, tasks and other
 * objects it hands out. Most methods open a Call, which logs them and may substitute a scripted
 * answer; the lambda given to it is the normal path and checks the connection where one is needed.
 * The mutex here guards only the connected flag, not the world, so each check is a snapshot and
 * the rest of the lambda runs without the lock. Connect and Disconnect change that flag, and
 * Disconnect also stops the world's events.
 */
#include "controller.h"

#include <string_view>

#include "call.h"
#include "commands.h"
#include "files.h"
#include "objects.h"

namespace sim {
namespace {

constexpr LONG ERROR_NOT_CONNECTED = 2250;
// What a device answers when asked for its contents before a connection, or connected twice.
constexpr HRESULT kNotConnected = HRESULT_FROM_WIN32(ERROR_NOT_CONNECTED);
constexpr HRESULT kAlreadyConnected = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);

constexpr LONG kType = 1;
constexpr std::u16string_view kName = u"Simulator";
constexpr std::u16string_view kHelp = u"Pelorus simulated controller";

// Case and the dot both count: "sim" or "Sim.calls" is an ordinary command and goes through Call.
bool isTestCommand(BSTR command) {
  return viewOf(command).starts_with(u"sim.");
}

// A part of the world, whether the world keeps it itself or by pointer.
template <class Part>
Part& partOf(std::unique_ptr<Part>& part) {
  return *part;
}
template <class Part>
Part& partOf(Part& part) {
  return part;
}

template <class Parts>
std::vector<std::u16string> namesOf(Parts& parts) {
  std::vector<std::u16string> names;
  for (auto& part : parts) names.emplace_back(partOf(part).name);
  return names;
}

// The task's own mutex guards the flag. It is released on return, so the answer tells only how
// things stood at that moment.
bool deleted(TaskData& task) {
  std::lock_guard lock(task.mutex);
  return task.deleted;
}

}  // namespace

// events_ is declared before world_ in the class, so the sink list exists when the world is built
// around it. Keep that order. On destruction this object's hold on the world goes first, and then
// EventPoint clears the sinks.
Controller::Controller()
    : events_(*this), world_(std::make_shared<World>(events_.sinks())) {}

bool Controller::connected() {
  std::lock_guard lock(mutex_);
  return connected_;
}

// The list function runs only while connected, and not at all when a scripted answer supplies the
// value or the failure. It returns plain names and so has no way to report an error.
HRESULT Controller::names(MethodName method, BSTR option, VARIANT* out,
                          const std::function<std::vector<std::u16string>()>& list) {
  return Call(method, option).variant(out, [&](VARIANT* v) {
    return connected() ? makeStringArray(list(), v) : kNotConnected;
  });
}

// Callers name only Made, the class to create; the interface and the container type are deduced
// from the arguments. Names are compared exactly, and the first match decides.
template <class Made, class I, class Parts>
HRESULT Controller::child(MethodName method, BSTR name, BSTR option, I** out, Parts& parts) {
  return Call(method, name, option).child(out, [&](I** o) {
    if (!connected()) return kNotConnected;
    std::u16string_view wanted = viewOf(name);
    for (auto& entry : parts) {
      auto& part = partOf(entry);
      if (part.name != wanted) continue;
      // deleted takes only a TaskData, so for the other kinds this check has to be dropped at
      // compile time. A deleted task is answered as if it did not exist.
      if constexpr (std::is_same_v<std::remove_reference_t<decltype(part)>, TaskData>)
        if (deleted(part)) return kNotFound;
      // The new object's reference passes to the caller through detach, so no further AddRef is
      // needed.
      ComPtr<Made> made = make<Made>(world_, part);
      if (!made) return E_OUTOFMEMORY;
      *o = made.detach();
      return S_OK;
    }
    return kNotFound;
  });
}

HRESULT Controller::get_Name(BSTR* name) { return Call(u"get_Name").bstr(name, kName); }
HRESULT Controller::get_Type(LONG* type) { return Call(u"get_Type").number(type, kType); }
HRESULT Controller::get_Help(BSTR* help) { return Call(u"get_Help").bstr(help, kHelp); }

HRESULT Controller::GetExtensionNames(BSTR option, VARIANT* out) {
  return names(u"GetExtensionNames", option, out, [&] { return namesOf(world_->extensions); });
}
// This does not use names, because listing files can fail and that HRESULT has to reach the
// caller.
HRESULT Controller::GetFileNames(BSTR option, VARIANT* out) {
  return Call(u"GetFileNames", option).variant(out, [&](VARIANT* v) {
    if (!connected()) return kNotConnected;
    std::vector<std::u16string> names;
    if (HRESULT hr = world_->files()->list(".", &names); FAILED(hr)) return hr;
    return makeStringArray(names, v);
  });
}
HRESULT Controller::GetRobotNames(BSTR option, VARIANT* out) {
  return names(u"GetRobotNames", option, out, [&] { return namesOf(world_->robots); });
}
HRESULT Controller::GetTaskNames(BSTR option, VARIANT* out) {
  return names(u"GetTaskNames", option, out, [&] {
    std::vector<std::u16string> names;
    // Deleted tasks stay in the world's list, so they are filtered out here.
    for (TaskData& task : world_->tasks)
      if (!deleted(task)) names.emplace_back(task.name);
    return names;
  });
}
HRESULT Controller::GetVariableNames(BSTR option, VARIANT* out) {
  return Call(u"GetVariableNames", option).variant(out, [&](VARIANT* v) {
    return connected() ? world_->variables.names(v) : kNotConnected;
  });
}
HRESULT Controller::GetCommandNames(BSTR option, VARIANT* out) {
  return names(u"GetCommandNames", option, out, [&] { return namesOf(world_->commands); });
}

// The id can be read and written without a connection.
HRESULT Controller::get_Id(VARIANT* id) {
  return Call(u"get_Id").variant(id, [&](VARIANT* v) { return id_.get(v); });
}

HRESULT Controller::put_Id(VARIANT id) {
  return Call(u"put_Id", id).none([&] { return id_.put(id); });
}

// One session per object: a second Connect is refused until Disconnect.
HRESULT Controller::Connect(BSTR name, BSTR option) {
  // The lock lives only inside the lambda. A message scripted for this call is raised when the
  // Call ends, after mutex_ is free, so a sink may call back into the controller.
  return Call(u"Connect", name, option).none([&] {
    std::lock_guard lock(mutex_);
    if (connected_) return kAlreadyConnected;
    connected_ = true;
    return S_OK;
  });
}

// Disconnecting an object that is not connected changes nothing and succeeds. Messages
// still queued are delivered before it returns.
HRESULT Controller::Disconnect() {
  return Call(u"Disconnect").none([&] {
    {
      // The flag drops first, so calls that need a connection already fail while the queue drains.
      // The lock must end before stopEvents, which waits for deliveries: a sink that called back
      // here would otherwise block on mutex_.
      std::lock_guard lock(mutex_);
      connected_ = false;
    }
    // This runs even if the object was not connected.
    world_->stopEvents();
    return S_OK;
  });
}

HRESULT Controller::GetExtension(BSTR name, BSTR option, IKelExtension** out) {
  return child<Extension>(u"GetExtension", name, option, out, world_->extensions);
}
HRESULT Controller::GetFile(BSTR name, BSTR option, IKelFile** out) {
  return Call(u"GetFile", name, option).child(out, [&](IKelFile** o) {
    if (!connected()) return kNotConnected;
    std::string path;
    if (HRESULT hr = pathFrom(name, &path); FAILED(hr)) return hr;
    return handOutFile(world_->files(), path, o);
  });
}
HRESULT Controller::GetRobot(BSTR name, BSTR option, IKelRobot** out) {
  return child<Robot>(u"GetRobot", name, option, out, world_->robots);
}
HRESULT Controller::GetTask(BSTR name, BSTR option, IKelTask** out) {
  return child<Task>(u"GetTask", name, option, out, world_->tasks);
}
HRESULT Controller::GetVariable(BSTR name, BSTR option, IKelVariable** out) {
  return Call(u"GetVariable", name, option).child(out, [&](IKelVariable** o) {
    return connected() ? world_->variables.handOut(name, o) : kNotConnected;
  });
}
HRESULT Controller::GetCommand(BSTR name, BSTR option, IKelCommand** out) {
  return child<Command>(u"GetCommand", name, option, out, world_->commands);
}

// Test commands are neither logged nor scripted; any other command echoes its param.
HRESULT Controller::Execute(BSTR command, VARIANT param, VARIANT* result) {
  // The test comes before the Call is built, because its constructor already logs and takes a
  // scripted answer. Test commands work without a connection too.
  if (isTestCommand(command))
    return runTestCommand(viewOf(command), param, result);
  return Call(u"Execute", command, param).variant(result, [&](VARIANT* v) {
    return connected() ? VariantCopy(v, &param) : kNotConnected;
  });
}

// Neither this nor FindConnectionPoint goes through Call, so they are not logged and take no
// scripted answer.
HRESULT Controller::EnumConnectionPoints(IEnumConnectionPoints** points) {
  return enumeratePoints(&events_, points);
}

HRESULT Controller::FindConnectionPoint(REFIID iid, IConnectionPoint** point) {
  if (!point) return E_POINTER;
  *point = nullptr;
  if (iid != IID_IKelEvents) return CONNECT_E_NOCONNECTION;
  events_.AddRef();
  *point = &events_;
  return S_OK;
}

}  // namespace sim
