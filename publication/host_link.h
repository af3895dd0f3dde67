// What the publication needs from the process that hosts it. The program's definitions
// (host_link.cpp) forward to serviceModule; a test links its own.
#pragma once

namespace publication {

// Logs a message; format holds at most one %s, filled from arg.
void log(const char* format, const char* arg = nullptr);
// Asks the process to stop (the stop control code).
void requestStop();
// The argument table handed to the ORB; ORB_init may take its own options out of it.
int& argCount();
char** args();

}  // namespace publication
