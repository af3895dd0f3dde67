// Whether this run serves: its controller's name is bound in the naming service, and the
// controller answers a request sent to it over the network, through the ORB's own
// connection handling, within a bound. /readyz and the service manager's watchdog ask it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace self_check {

// The controller this run publishes; set before the run starts serving.
void setControllerName(const std::string& name);

// The run's story in the log: where the controller was published, and how long its stop
// took. On when the log goes to the journal (standard output is still the stream that
// JOURNAL_STREAM names, as systemd sets it for a unit) or PELORUS_LOG_RUN=1, off with
// PELORUS_LOG_RUN=0; a run on a terminal or into a file says what it always said.
// format holds one %s, filled from arg.
using Log = std::function<void(const char* format, const char* arg)>;
void setStoryLog(Log log);
// Once published: resolves the name and logs the address its reference carries.
void tellPublished();
// At the end of the run: how long the stop took since stopping() began it.
void tellStopped();
// The run is published (its ORB is up); from now on it may be asked.
void published();
// The run stops: no new check starts, and those under way are waited for, so that none
// touches the ORB while it goes.
void stopping();

struct Verdict {
  bool ok = false;
  std::string why;  // what failed, or what was found ("published NAME at HOST:PORT")
};
// The name resolves and its object answers within `bound`.
Verdict ready(std::chrono::milliseconds bound);
// The controller answers within `bound`: the name is not asked again once it resolved, so
// a naming service that is down does not count against the gateway itself.
Verdict answers(std::chrono::milliseconds bound);
// "HOST:PORT" of the controller's reference, once a check found it ("" before).
std::string address();
const std::string& controllerName();

}  // namespace self_check
