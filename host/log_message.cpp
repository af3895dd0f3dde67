// The one diagnostic output of the program, into the sink the log mode picks.
#include <cstdarg>
#include <cstdio>

#include <win/log.h>

#include "service_module.h"

namespace {
constexpr char kBoxHint[] =
    "\r\n\r\nClick [Cancel] to output a message into 'Debug Viewer' after this.";
}

void ServiceModule::log(const char* format, const char* arg) {
  if (arg)
    logMessage(format, arg);
  else
    logMessage("%s", format);
}

void ServiceModule::logMessage(const char* format, ...) {
  // vsnprintf cuts a longer message at 255 bytes; nothing is written past the buffer.
  char message[256];
  va_list list;
  va_start(list, format);
  std::vsnprintf(message, sizeof message, format, list);
  va_end(list);

  switch (logMode.load()) {
    case 1: {
      char text[352];
      std::snprintf(text, sizeof text, "%s%s", message, kBoxHint);
      if (MessageBoxA(nullptr, text, serviceName, MB_OKCANCEL | MB_TASKMODAL | MB_TOPMOST) ==
          IDCANCEL)
        logMode = 3;
      break;
    }
    case 2:
      if (isService) {
        if (HANDLE source = RegisterEventSourceA(nullptr, serviceName)) {
          LPCSTR strings[] = {message};
          ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
          DeregisterEventSource(source);
        }
      }
      break;
    case 3:
      OutputDebugStringA(message);
      break;
    case 4:
      break;
    default:
      std::puts(message);
      std::fflush(stdout);
  }
}
