// The frame's error rule, out of line so the throw is not repeated in every call
// pattern that raises.
#include "servant_frame.h"

void raiseHresult(HRESULT hr) {
  throw CORBA::BAD_OPERATION(static_cast<CORBA::ULong>(hr), CORBA::COMPLETED_NO);
}
