// What the gateway counts, one object per figure on /metrics. Each is counted where the
// thing happens; see docs/metrics.md for their meaning.
#pragma once

#include "metrics/metrics.h"

namespace metrics {

extern GaugeMetric sessionsConnected;
extern CounterMetric sessionConnects;
extern GaugeMetric objectsLive;
extern CounterMetric objectsReclaimed;
extern CounterMetric messagesRaised;
extern CounterMetric messagesDelivered;
extern CounterMetric messagesLost;
extern CounterMetric callbackTimeouts;
extern CounterMetric namingBinds;
extern CounterMetric namingRebinds;
extern CounterMetric namingFailures;
extern CounterMetric connectionsRefused;

}  // namespace metrics

namespace metrics {

// One message the provider raised: counted as delivered once the client took it, as lost
// otherwise, whichever way its handling ends.
class MessageOutcome {
 public:
  MessageOutcome() { messagesRaised.add(); }
  MessageOutcome(const MessageOutcome&) = delete;
  MessageOutcome& operator=(const MessageOutcome&) = delete;
  ~MessageOutcome() { (delivered_ ? messagesDelivered : messagesLost).add(); }
  long delivered(long hr) {
    delivered_ = hr == 0;
    return hr;
  }

 private:
  bool delivered_ = false;
};

}  // namespace metrics
