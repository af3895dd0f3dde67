// The one diagnostic output of the program, into the sink the log mode picks.
#include <cstdarg>
#include <cstdio>

#include <algorithm>

#include <win/log.h>
#include <win/thread.h>

#include "service_module.h"

namespace {
constexpr int kNotShown = -1;  // a stop has answered the boxes already
constexpr char kBoxHint[] =
    "\r\n\r\nClick [Cancel] to output a message into 'Debug Viewer' after this.";
}  // namespace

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
      int answer = showBox(text);
      if (answer == kNotShown) OutputDebugStringA(message);
      if (answer == IDCANCEL || answer == kNotShown) logMode = 3;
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

int ServiceModule::showBox(const char* text) {
  DWORD self = GetCurrentThreadId();
  {
    std::lock_guard lock(boxMutex_);
    if (stopping_) return kNotShown;
    // The thread's queue exists before anyone may post the box its answer.
    MSG msg;
    PeekMessageA(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    boxThreads_.push_back(self);
  }
  int answer = MessageBoxA(nullptr, text, serviceName, MB_OKCANCEL | MB_TASKMODAL | MB_TOPMOST);
  std::lock_guard lock(boxMutex_);
  boxThreads_.erase(std::find(boxThreads_.begin(), boxThreads_.end(), self));
  return answer;
}

void ServiceModule::answerBoxes() {
  std::lock_guard lock(boxMutex_);
  stopping_ = true;
  // A box ends on its thread's WM_QUIT as a modal loop does; the main thread's run loop
  // gets its own WM_QUIT from the stop.
  for (DWORD thread : boxThreads_)
    if (thread != mainThreadId) PostThreadMessageA(thread, WM_QUIT, 0, 0);
}
