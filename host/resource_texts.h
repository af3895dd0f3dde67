// The texts of host/resources/, compiled in: the two registry scripts and the type
// library description.
#pragma once

extern const char kAppIdScript[];
extern const char kEventSinkScript[];
extern const char kTypeLibrary[];
