// The texts of host/resources/, compiled in: the two registry scripts, the type
// library description and the usage that --help prints.
#pragma once

extern const char kAppIdScript[];
extern const char kEventSinkScript[];
extern const char kTypeLibrary[];
extern const char kUsage[];
