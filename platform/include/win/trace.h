// The trace channel: diagnostics for people chasing a fault, written to standard error.
// PELORUS_TRACE sets the level once, when the process first asks: 0 (or unset) is off,
// 1 errors, 2 warnings as well, 3 information, 4 detail. Off, a trace costs one
// comparison and its arguments are never evaluated.
//
//   TRACE_ERROR("provider %s did not load: %s", progId, dlerror());
//   TRACE_DETAIL("Invoke gave %s", platform::hresultName(hr).c_str());
#pragma once

#include <string>

#include "oleauto.h"
#include "types.h"

namespace platform {

enum TraceLevel : int { kTraceOff = 0, kTraceError, kTraceWarning, kTraceInfo, kTraceDetail };

// The level PELORUS_TRACE asked for; read once, then fixed for the process.
int traceLevel();
// One line "PROGRAM[PID] LEVEL: TEXT" on standard error in a single write, so lines
// from several threads never mix; a text longer than the line's room is cut.
void traceWrite(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// "E_INVALIDARG (0x80070057)" for the codes this system knows by name, "0x80041234"
// for the others.
std::string hresultName(HRESULT hr);
// "VT_BSTR", "VT_ARRAY|VT_VARIANT", "VT_BYREF|VT_I4"; a base type without a name as
// its number, "VT_ARRAY|0x0042".
std::string vartypeName(VARTYPE vt);

}  // namespace platform

#define TRACE_AT(level, ...)                                                              \
  do {                                                                                    \
    if (::platform::traceLevel() >= (level)) ::platform::traceWrite((level), __VA_ARGS__); \
  } while (0)
#define TRACE_ERROR(...) TRACE_AT(::platform::kTraceError, __VA_ARGS__)
#define TRACE_WARNING(...) TRACE_AT(::platform::kTraceWarning, __VA_ARGS__)
#define TRACE_INFO(...) TRACE_AT(::platform::kTraceInfo, __VA_ARGS__)
#define TRACE_DETAIL(...) TRACE_AT(::platform::kTraceDetail, __VA_ARGS__)
