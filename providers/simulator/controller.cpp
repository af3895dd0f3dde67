#include "controller.h"

#include <string_view>

#include "call.h"
#include "commands.h"

namespace sim {
namespace {

constexpr LONG ERROR_NOT_CONNECTED = 2250;
// What a device answers when asked for its contents before a connection, or connected twice.
constexpr HRESULT kNotConnected = HRESULT_FROM_WIN32(ERROR_NOT_CONNECTED);
constexpr HRESULT kAlreadyConnected = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);

constexpr LONG kType = 1;
constexpr char16_t kName[] = u"Simulator";
constexpr char16_t kHelp[] = u"Pelorus simulated controller";

const std::vector<std::u16string> kExtensions = {u"Vision", u"Conveyor"};
const std::vector<std::u16string> kFiles = {u"main.prg", u"tools.dat", u"points.dat"};
const std::vector<std::u16string> kRobots = {u"R1", u"R2"};
const std::vector<std::u16string> kTasks = {u"T_MAIN", u"T_SUB"};
const std::vector<std::u16string> kVariables = {u"counter", u"speed", u"position", u"message"};
const std::vector<std::u16string> kCommands = {u"home", u"reset", u"calibrate"};

bool isTestCommand(BSTR command) {
  return command && std::u16string_view(command, SysStringLen(command)).starts_with(u"sim.");
}

}  // namespace

bool Controller::connected() {
  std::lock_guard lock(mutex_);
  return connected_;
}

HRESULT Controller::names(const char16_t* method, BSTR option,
                          const std::vector<std::u16string>& list, VARIANT* out) {
  return Call(method, option).variant(out, [&](VARIANT* v) {
    return connected() ? makeStringArray(list, v) : kNotConnected;
  });
}

// The child object kinds are not simulated yet; a scripted answer can still hand one out.
template <class I>
HRESULT Controller::child(const char16_t* method, BSTR name, BSTR option, I** out) {
  return Call(method, name, option).child(out, [&](I**) {
    return connected() ? E_NOTIMPL : kNotConnected;
  });
}

HRESULT Controller::get_Name(BSTR* name) { return Call(u"get_Name").bstr(name, kName); }
HRESULT Controller::get_Type(LONG* type) { return Call(u"get_Type").number(type, kType); }
HRESULT Controller::get_Help(BSTR* help) { return Call(u"get_Help").bstr(help, kHelp); }

HRESULT Controller::GetExtensionNames(BSTR option, VARIANT* out) {
  return names(u"GetExtensionNames", option, kExtensions, out);
}
HRESULT Controller::GetFileNames(BSTR option, VARIANT* out) {
  return names(u"GetFileNames", option, kFiles, out);
}
HRESULT Controller::GetRobotNames(BSTR option, VARIANT* out) {
  return names(u"GetRobotNames", option, kRobots, out);
}
HRESULT Controller::GetTaskNames(BSTR option, VARIANT* out) {
  return names(u"GetTaskNames", option, kTasks, out);
}
HRESULT Controller::GetVariableNames(BSTR option, VARIANT* out) {
  return names(u"GetVariableNames", option, kVariables, out);
}
HRESULT Controller::GetCommandNames(BSTR option, VARIANT* out) {
  return names(u"GetCommandNames", option, kCommands, out);
}

HRESULT Controller::get_Id(VARIANT* id) {
  return Call(u"get_Id").variant(id, [&](VARIANT* v) {
    std::lock_guard lock(mutex_);
    return VariantCopy(v, id_.get());
  });
}

HRESULT Controller::put_Id(VARIANT id) {
  return Call(u"put_Id", id).none([&] {
    VariantVar copy;
    if (HRESULT hr = VariantCopy(copy.get(), &id); FAILED(hr)) return hr;
    std::lock_guard lock(mutex_);
    std::swap(id_, copy);  // the old id is cleared after the lock
    return S_OK;
  });
}

// One session per object: a second Connect is refused until Disconnect.
HRESULT Controller::Connect(BSTR name, BSTR option) {
  return Call(u"Connect", name, option).none([&] {
    std::lock_guard lock(mutex_);
    if (connected_) return kAlreadyConnected;
    connected_ = true;
    return S_OK;
  });
}

// Disconnecting an object that is not connected changes nothing and succeeds.
HRESULT Controller::Disconnect() {
  return Call(u"Disconnect").none([&] {
    std::lock_guard lock(mutex_);
    connected_ = false;
    return S_OK;
  });
}

HRESULT Controller::GetExtension(BSTR name, BSTR option, IKelExtension** out) {
  return child(u"GetExtension", name, option, out);
}
HRESULT Controller::GetFile(BSTR name, BSTR option, IKelFile** out) {
  return child(u"GetFile", name, option, out);
}
HRESULT Controller::GetRobot(BSTR name, BSTR option, IKelRobot** out) {
  return child(u"GetRobot", name, option, out);
}
HRESULT Controller::GetTask(BSTR name, BSTR option, IKelTask** out) {
  return child(u"GetTask", name, option, out);
}
HRESULT Controller::GetVariable(BSTR name, BSTR option, IKelVariable** out) {
  return child(u"GetVariable", name, option, out);
}
HRESULT Controller::GetCommand(BSTR name, BSTR option, IKelCommand** out) {
  return child(u"GetCommand", name, option, out);
}

// Test commands are neither logged nor scripted; any other command echoes its param.
HRESULT Controller::Execute(BSTR command, VARIANT param, VARIANT* result) {
  if (isTestCommand(command))
    return runTestCommand(std::u16string_view(command, SysStringLen(command)), param, result);
  return Call(u"Execute", command, param).variant(result, [&](VARIANT* v) {
    return connected() ? VariantCopy(v, &param) : kNotConnected;
  });
}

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
