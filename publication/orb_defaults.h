// The ORB settings the gateway brings itself, so that a run without any ORB
// configuration is bounded too: server threads and requests that never end. A setting
// the user gives anywhere (an -ORB option, an ORB... environment variable, the ORB's
// configuration file) wins over the gateway's.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orb_defaults {

using Setting = std::pair<std::string, std::string>;

// The value the user gave for an ORB parameter: the last "-ORBname value" of the
// arguments, else the ORBname environment variable, else a "name = value" line of the
// configuration file (-ORBconfigFile, OMNIORB_CONFIG or /etc/omniORB.cfg); "" if none.
std::string userValue(int argc, char** argv, const std::string& name);

// The gateway's settings that the user did not give, in the form ORB_init takes.
std::vector<Setting> missing(int argc, char** argv);

// Whether the user's ORB settings, wherever given (the places userValue reads, every
// ORB... variable), need the ORB's TLS transport: a setting named ssl..., or one whose
// value names a giop:ssl endpoint or an ssliop address.
bool asksForTls(int argc, char** argv);

}  // namespace orb_defaults
