#include "controller_servant.h"

#include <cstdio>
#include <string>

#include <win/reg_key.h>
#include <win/thread.h>

#include "command_servant.h"
#include "event_sink.h"
#include "extension_servant.h"
#include "file_servant.h"
#include "robot_servant.h"
#include "task_servant.h"

namespace {

void copyName(char (&to)[256], const char* from) {
  std::snprintf(to, sizeof to, "%s", from ? from : "");
}

// Only a REG_DWORD "Enabled" of 0xFFFFFFFF under CLSID\{clsid}\KEL Provider enables a
// provider; every other outcome means disabled.
bool providerEnabled(REFCLSID clsid) {
  LPOLESTR text = nullptr;
  if (FAILED(StringFromCLSID(clsid, &text))) return false;
  std::string key = "CLSID\\" + wideToAnsi(text) + "\\KEL Provider";
  CoTaskMemFree(text);

  RegKey hkey;
  if (hkey.open(HKEY_CLASSES_ROOT, key.c_str(), KEY_READ) != ERROR_SUCCESS) return false;
  DWORD type = 0, value = 0, size = sizeof value;
  LSTATUS status = RegQueryValueExA(hkey.get(), "Enabled", nullptr, &type,
                                    reinterpret_cast<BYTE*>(&value), &size);
  return status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value &&
         value == 0xFFFFFFFFu;
}

}  // namespace

ControllerServant::ControllerServant() = default;
ControllerServant::~ControllerServant() { release(current); }

void ControllerServant::init(const char* name, const char* id) {
  copyName(publishedName, name);
  copyName(progId, id);
}

ControllerServant::Lease ControllerServant::lease() {
  std::shared_lock lock(mutex);
  // No provider before the first connect or after disconnect: nothing to call.
  if (!current.provider) raiseHresult(E_FAIL);
  IKelController* provider = current.provider.get();
  return {std::move(lock), provider};
}

void ControllerServant::connect(W name, W option, KelProv::ControllerEvents_ptr events) {
  CoInitialize(nullptr);

  CLSID clsid{};
  BstrVar progIdText(ansiToBstr(progId));
  // The resolver's own code would tell the client nothing useful: any failure is E_FAIL.
  if (!progIdText || FAILED(CLSIDFromProgID(progIdText.in(), &clsid))) raiseHresult(E_FAIL);
  if (!providerEnabled(clsid)) raiseHresult(E_FAIL);

  Connection next;
  check(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, uuidof<IKelController>(),
                         reinterpret_cast<void**>(next.provider.out())));
  {
    ComArgFor<W> nameArg(name), optionArg(option);
    check(next.provider->Connect(nameArg.pass(), optionArg.pass()));
  }

  // From here the new provider is connected: it replaces the previous connection,
  // which is disconnected and released below rather than left loaded with its sink
  // still advised.
  Connection previous;
  HRESULT hr = S_OK;
  {
    std::unique_lock lock(mutex);
    previous = std::move(current);
    current.provider = std::move(next.provider);
    hr = EventSink::create(current.eventSink);
    if (SUCCEEDED(hr)) hr = current.eventSink->advise(current.provider.get(), events);
    if (FAILED(hr)) release(current);
  }
  release(previous);
  check(hr);
}

void ControllerServant::disconnect() {
  {
    std::unique_lock lock(mutex);
    if (current.provider) {
      check(current.provider->Disconnect());
      current.provider.reset();
    }
    if (current.eventSink) {
      current.eventSink->unadvise();
      current.eventSink.reset();
    }
  }
  CoUninitialize();
}

// Disconnects (ignoring a refusal: the connection is being dropped either way), then
// unadvises the sink and releases both.
void ControllerServant::release(Connection& connection) {
  if (connection.provider) connection.provider->Disconnect();
  connection.provider.reset();
  if (connection.eventSink) connection.eventSink->unadvise();
  connection.eventSink.reset();
}

KelProv::Extension_ptr ControllerServant::getExtension(W name, W option) {
  return childResult(&P::GetExtension, name, option);
}
KelProv::File_ptr ControllerServant::getFile(W name, W option) {
  return childResult(&P::GetFile, name, option);
}
KelProv::Robot_ptr ControllerServant::getRobot(W name, W option) {
  return childResult(&P::GetRobot, name, option);
}
KelProv::Task_ptr ControllerServant::getTask(W name, W option) {
  return childResult(&P::GetTask, name, option);
}
KelProv::Command_ptr ControllerServant::getCommand(W name, W option) {
  return childResult(&P::GetCommand, name, option);
}
