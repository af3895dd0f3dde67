/*
 * Forwards to the global serviceModule, which owns the state behind argCount and args.
 */
#include "host_link.h"

#include <service_module.h>

namespace publication {

void log(const char* format, const char* arg) {
  // Without arg, format goes as data, so a percent sign in it stays literal.
  if (arg)
    serviceModule.logMessage(format, arg);
  else
    serviceModule.logMessage("%s", format);
}

void requestStop() { serviceModule.controlHandler(1); }
int& argCount() { return serviceModule.argCount; }
char** args() { return serviceModule.args; }

}  // namespace publication
