#include "controller_servant.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <win/reg_key.h>
#include <win/thread.h>

#include "command_servant.h"
#include "event_sink.h"
#include "extension_servant.h"
#include "file_servant.h"
#include "robot_servant.h"
#include "task_servant.h"
#include "metrics/gateway.h"

namespace {

void copyName(char (&to)[kNameFieldSize], const char* from) {
  std::snprintf(to, sizeof to, "%s", from ? from : "");
}

// Only a REG_DWORD "Enabled" of 0xFFFFFFFF under CLSID\{clsid}\KEL Provider enables a
// provider; every other outcome means disabled.
bool readEnabled(REFCLSID clsid) {
  const std::string key = platform::classKey(clsid) + "\\KEL Provider";

  RegKey hkey;
  if (hkey.open(HKEY_CLASSES_ROOT, key.c_str(), KEY_READ) != ERROR_SUCCESS) return false;
  DWORD type = 0, value = 0, size = sizeof value;
  LSTATUS status = RegQueryValueExA(hkey.get(), "Enabled", nullptr, &type,
                                    reinterpret_cast<BYTE*>(&value), &size);
  return status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value &&
         value == 0xFFFFFFFFu;
}

// The last answer is kept while the registry's change count stays: a change by any
// process still takes effect at the next connect.
bool providerEnabled(REFCLSID clsid) {
  struct Kept {
    std::mutex mutex;
    ULONGLONG changes = 0;
    CLSID clsid{};
    bool enabled = false;
  };
  static auto* kept = new Kept;  // used by connects until the process ends
  // Taken before the read: a change meanwhile gives a count that the next connect misses.
  const ULONGLONG changes = PelorusRegChangeCount();
  {
    std::lock_guard lock(kept->mutex);
    if (changes != 0 && kept->changes == changes && IsEqualGUID(kept->clsid, clsid))
      return kept->enabled;
  }
  const bool enabled = readEnabled(clsid);
  std::lock_guard lock(kept->mutex);
  kept->changes = changes;
  kept->clsid = clsid;
  kept->enabled = enabled;
  return enabled;
}

}  // namespace

// One connect's provider, the sink advised on it and the objects handed out under it.
// The controller holds the current one and every call a lease on it, so whichever
// lets go last releases the provider, never while a call is inside it.
struct ControllerServant::Connection {
  ComPtr<IKelController> provider;
  std::shared_ptr<ObjectTable> objects;
  std::shared_ptr<const std::string> owner;  // who connected; null under the open rules
  ComPtr<EventSink> sink;  // released before the provider it holds too
  std::atomic<bool> closed{false};
  const std::chrono::system_clock::time_point since = std::chrono::system_clock::now();
  metrics::GaugeHold counted{metrics::sessionsConnected};  // until closed

  // Tells the provider to disconnect with the client already cut off: what it still
  // delivers meanwhile is answered at once, not left waiting on a client that may never
  // answer. A provider that refuses stays connected, and its client is heard again.
  HRESULT disconnectProvider() {
    if (sink) sink->silence(true);
    HRESULT hr = provider->Disconnect();
    if (FAILED(hr) && sink) sink->silence(false);
    return hr;
  }

  // Once: leaves the provider's connection point, so no more events reach the client,
  // and reclaims the objects (or, with the ORB going down, leaves them to it).
  void close(bool reclaim = true) {
    if (closed.exchange(true)) return;
    counted.release();
    if (sink) sink->unadvise();
    if (reclaim)
      objects->close();
    else
      objects->abandon();
  }
};

ControllerServant::Lease::Lease(std::shared_ptr<Connection> connection)
    : connection_(std::move(connection)) {}
IKelController* ControllerServant::Lease::get() const { return connection_->provider.get(); }
const std::shared_ptr<ObjectTable>& ControllerServant::Lease::objects() const {
  return connection_->objects;
}

ControllerServant::ControllerServant() = default;

// Runs while the ORB destroys its servants: the provider is told and left, the objects
// handed out go with the ORB.
ControllerServant::~ControllerServant() {
  if (auto previous = exchange(nullptr)) {
    previous->disconnectProvider();
    previous->close(false);
  }
}

void ControllerServant::init(const char* id, const ControllerSettings& settings) {
  copyName(progId, id);
  progIdText_.reset(ansiToBstr(progId));
  settings_ = settings;
}

std::shared_ptr<ControllerServant::Connection> ControllerServant::current() {
  std::lock_guard lock(mutex);
  return connection;
}

std::shared_ptr<ControllerServant::Connection> ControllerServant::exchange(
    std::shared_ptr<Connection> next) {
  std::lock_guard lock(mutex);
  return std::exchange(connection, std::move(next));
}

bool ControllerServant::replace(std::shared_ptr<Connection> next,
                                std::shared_ptr<Connection>& previous) {
  std::lock_guard lock(mutex);
  if (connection && !acl::mayUseOwnedBy(connection->owner.get())) return false;
  previous = std::exchange(connection, std::move(next));
  return true;
}

bool ControllerServant::clearIf(const std::shared_ptr<Connection>& expected) {
  std::lock_guard lock(mutex);
  if (connection != expected) return false;
  connection.reset();
  return true;
}

ControllerServant::Lease ControllerServant::lease() {
  auto held = current();
  // No provider before the first connect or after disconnect: nothing to call.
  if (!held) raiseHresult(E_FAIL);
  held->objects->sweepIfDue();
  return Lease(std::move(held));
}

ControllerServant::SessionFacts ControllerServant::sessionFacts() {
  SessionFacts facts;
  if (auto held = current()) {
    facts.connected = !held->closed.load();
    facts.since = held->since;
    facts.liveObjects = held->objects->size();
    if (held->owner) facts.identity = *held->owner;
  }
  return facts;
}

void ControllerServant::sweepIdle() {
  if (auto held = current()) held->objects->sweepIfDue();
}

// No lock is held across a provider call: the provider may raise events inside Connect,
// Advise or Disconnect whose handlers call this controller again.
void ControllerServant::connect(W name, W option, KelProv::ControllerEvents_ptr events) {
  // With access rules, a session is replaced only by its own identity or an admin; the
  // rule is checked again as the new connection takes its place.
  if (auto held = current(); held && !acl::mayUseOwnedBy(held->owner.get()))
    throw CORBA::NO_PERMISSION(0, CORBA::COMPLETED_NO);
  CoInitialize(nullptr);

  ComPtr<IKelController> provider;
  {
    // ProgID, "Enabled" and library come from the registry as it stands at this connect,
    // read with one check for changes, not one per lookup.
    RegReadGroup sameRegistry;
    CLSID clsid{};
    // The resolver's own code would tell the client nothing useful: any failure is E_FAIL.
    if (!progIdText_ || FAILED(CLSIDFromProgID(progIdText_.in(), &clsid))) raiseHresult(E_FAIL);
    if (!providerEnabled(clsid)) raiseHresult(E_FAIL);
    check(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, uuidof<IKelController>(),
                           reinterpret_cast<void**>(provider.out())));
  }
  {
    ComArgFor<W> nameArg(name), optionArg(option);
    check(provider->Connect(nameArg.pass(), optionArg.pass()));
  }

  // From here the new provider is connected: it replaces the previous connection, which
  // is disconnected and closed rather than left loaded with its sink still advised.
  const ControllerSettings& settings = settings_;
  auto next = std::make_shared<Connection>();
  next->provider = std::move(provider);
  next->owner = acl::ownerForCurrentCaller();
  next->objects = std::make_shared<ObjectTable>(settings.idle, settings.maxObjects, next->owner);
  HRESULT hr = EventSink::create(next->sink, next->objects);
  std::shared_ptr<Connection> previous;
  if (!replace(next, previous)) {
    // Another identity's session took the controller while this one connected.
    next->disconnectProvider();
    next->close();
    CoUninitialize();
    throw CORBA::NO_PERMISSION(0, CORBA::COMPLETED_NO);
  }
  if (previous) {
    previous->disconnectProvider();
    previous->close();
  }
  if (SUCCEEDED(hr)) hr = next->sink->advise(next->provider.get(), events, settings.callbacks);
  if (FAILED(hr)) {
    // A sink that cannot be made or advised leaves the controller disconnected.
    if (clearIf(next)) next->disconnectProvider();
    next->close();
    CoUninitialize();
    raiseHresult(hr);
  }
  metrics::sessionConnects.add();
}

// A provider that refuses to disconnect stays connected. Calls still running on the
// connection finish on it; the last of them releases the provider.
void ControllerServant::disconnect() {
  if (auto held = current()) {
    if (!acl::mayUseOwnedBy(held->owner.get())) throw CORBA::NO_PERMISSION(0, CORBA::COMPLETED_NO);
    check(held->disconnectProvider());
    clearIf(held);
    held->close();
  }
  CoUninitialize();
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
