/*
 * Keeps a separate last-error code for each thread, zero until set, so threads cannot overwrite
 * each other's.
 */
#include <win/types.h>

namespace {
thread_local DWORD lastError = 0;
}

extern "C" DWORD GetLastError() { return lastError; }
extern "C" void SetLastError(DWORD code) { lastError = code; }
