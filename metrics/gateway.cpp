/*
 * Defines the gateway's metrics as objects at namespace scope, each with its published name and
 * help text. Counters and plain gauges are shared by the whole process. The read gauges hold no
 * number of their own but are given a function that works it out, from /proc/self/status or from
 * the start time noted when this code is initialised.
 */
#include "metrics/gateway.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace metrics {
namespace {

// A field of /proc/self/status, in its own unit (kB for memory); -1 when it cannot be read.
double statusField(const char* field) {
  // The "e" opens the file close-on-exec, so a program started meanwhile does not inherit the
  // descriptor.
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return -1;
  char line[256];
  double value = -1;
  // Callers include the colon in the field, so the prefix match cannot stop at a longer name, and
  // the number starts right after it. strtod skips the blanks before the number and stops at the
  // unit.
  std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0) {
      value = std::strtod(line + n, nullptr);
      break;
    }
  std::fclose(f);
  return value;
}

// Taken once during static initialisation, so it stays the same at each reading. It stands above
// startTime because objects in one source file are initialised in order.
const double startSeconds =
    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

}  // namespace

GaugeMetric sessionsConnected{"pelorus_sessions_connected",
                              "Sessions connected now: 1 while a client's connect holds the provider."};
CounterMetric sessionConnects{"pelorus_session_connects_total", "Connects that began a session."};
GaugeMetric objectsLive{"pelorus_objects_live",
                        "Objects handed out to clients and still active (children and messages)."};
CounterMetric objectsReclaimed{"pelorus_objects_reclaimed_total",
                               "Handed-out objects deactivated: idle ones and those of ended sessions."};
CounterMetric messagesRaised{"pelorus_messages_raised_total", "Messages the provider raised."};
CounterMetric messagesDelivered{"pelorus_messages_delivered_total",
                                "Messages the session's client accepted."};
CounterMetric messagesLost{"pelorus_messages_lost_total",
                           "Messages that did not reach the session's client (failed or dropped)."};
CounterMetric callbackTimeouts{"pelorus_callback_timeouts_total",
                               "Callbacks to a client that ran out of time."};
CounterMetric namingBinds{"pelorus_naming_binds_total", "Names bound in the naming service."};
CounterMetric namingRebinds{"pelorus_naming_rebinds_total",
                            "Names bound again after they were found lost or changed."};
CounterMetric namingFailures{"pelorus_naming_failures_total",
                             "Naming service calls that failed or ran out of time."};
CounterMetric connectionsRefused{"pelorus_connections_refused_total",
                                 "Connections closed at once because descriptors ran short."};
ReadGauge threads{"pelorus_threads", "Threads of the process.", [] { return statusField("Threads:"); }};
// The kernel gives VmRSS in units of 1024 bytes, so a line with 2048 kB is reported as 2097152.
ReadGauge residentBytes{"process_resident_memory_bytes", "Resident memory of the process in bytes.",
                        [] { return statusField("VmRSS:") * 1024; }};
ReadGauge startTime{"process_start_time_seconds", "When the gateway started, in seconds since the epoch.",
                    [] { return startSeconds; }};

}  // namespace metrics
