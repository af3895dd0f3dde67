// The one error rule (defined in servant_frame.cpp): a failing HRESULT becomes BAD_OPERATION with
// the HRESULT as minor code and COMPLETED_NO.
#pragma once

#include <win/types.h>

[[noreturn]] void raiseHresult(HRESULT hr);

inline void check(HRESULT hr) {
  if (FAILED(hr)) raiseHresult(hr);
}
