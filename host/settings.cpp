/*
 * Builds the settings by starting from default-constructed structs and offering each member's
 * present value to envSetting as the fallback, so a rejected variable leaves that member as it
 * was. The controller's settings are read before the monitor's, because the monitor's call timeout
 * is taken from them.
 */
#include "settings.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

unsigned long envSetting(const char* variable, unsigned long fallback, unsigned long max) {
  const char* text = std::getenv(variable);
  // The first character must be a digit because strtoul itself would skip leading blanks and take
  // a sign, turning a negative number into a large positive one.
  if (!text || !*text || !std::isdigit(static_cast<unsigned char>(*text))) return fallback;
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success, so an older error would
  // otherwise reject a good value. Text such as "30s" fails on *end instead.
  errno = 0;
  unsigned long value = std::strtoul(text, &end, 10);
  if (*end || errno || value > max) return fallback;
  return value;
}

namespace {

// One day is 86400000 ms, which fits the 32-bit CORBA::ULong that controllerSettings casts to.
constexpr unsigned long kMaxMs = 24ul * 3600 * 1000;
constexpr unsigned long kMaxSeconds = 365ul * 24 * 3600;

std::chrono::milliseconds milliseconds(const char* variable, std::chrono::milliseconds fallback) {
  return std::chrono::milliseconds(envSetting(variable, fallback.count(), kMaxMs));
}

std::chrono::seconds seconds(const char* variable, std::chrono::seconds fallback) {
  return std::chrono::seconds(envSetting(variable, fallback.count(), kMaxSeconds));
}

ControllerSettings controllerSettings() {
  ControllerSettings s;
  s.callbacks.callMs = static_cast<CORBA::ULong>(
      envSetting("PELORUS_EVENT_CALL_TIMEOUT_MS", s.callbacks.callMs, kMaxMs));
  s.callbacks.connectMs = static_cast<CORBA::ULong>(
      envSetting("PELORUS_EVENT_CONNECT_TIMEOUT_MS", s.callbacks.connectMs, kMaxMs));
  s.idle = seconds("PELORUS_OBJECT_IDLE_SECONDS", s.idle);
  s.maxObjects = envSetting("PELORUS_MAX_OBJECTS", s.maxObjects, 100000000);
  return s;
}

MonitorSettings monitorSettings(const ControllerSettings& controller) {
  MonitorSettings s;
  s.ringMessages = envSetting("PELORUS_MONITOR_RING_MESSAGES", s.ringMessages, 10000000);
  s.ringBytes = envSetting("PELORUS_MONITOR_RING_BYTES", s.ringBytes, 1ul << 32);
  // Presence alone counts here: a variable that is set but rejected by envSetting still turns this
  // on, with the default size.
  s.holdFromStart = std::getenv("PELORUS_MONITOR_RING_MESSAGES") || std::getenv("PELORUS_MONITOR_RING_BYTES");
  s.queueMessages = envSetting("PELORUS_MONITOR_QUEUE_MESSAGES", s.queueMessages, 10000000);
  // Zero passes envSetting's range, so the least queue of one message is enforced here.
  if (s.queueMessages == 0) s.queueMessages = 1;
  s.maxObservers = envSetting("PELORUS_MONITOR_MAX_OBSERVERS", s.maxObservers, 4096);
  // Deliveries always have a call timeout (the clients' one): a stop waits for the one
  // under way.
  const CORBA::ULong callMs = controller.callbacks.callMs;
  // With callMs at 5000 deliveries get 5000 ms; with 0 the monitor's own default stays.
  s.callTimeout = callMs ? std::chrono::milliseconds(callMs) : s.callTimeout;
  s.dropAfter = milliseconds("PELORUS_MONITOR_DROP_MS", s.dropAfter);
  return s;
}

}  // namespace

Settings Settings::fromEnvironment() {
  Settings s;
  PublicationSettings& p = s.publication;
  p.rebindInterval = seconds("PELORUS_REBIND_SECONDS", p.rebindInterval);
  p.namingTimeout = milliseconds("PELORUS_NAMING_TIMEOUT_MS", p.namingTimeout);
  p.stopTimeout = milliseconds("PELORUS_STOP_TIMEOUT_MS", p.stopTimeout);
  p.controller = controllerSettings();
  p.monitor = monitorSettings(p.controller);
  // A budget under the least one is not taken: the default holds.
  std::size_t budget =
      envSetting("PELORUS_DECODE_BUDGET_BYTES", kDefaultDecodeBudget, std::size_t{1} << 40);
  s.decodeBudget = budget < kLeastDecodeBudget ? kDefaultDecodeBudget : budget;
  return s;
}
