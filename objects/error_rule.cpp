/*
 * Keeps the HRESULT's bits, unsigned, as minor code; EventSink::forward casts them back.
 */
#include "servant_frame.h"

void raiseHresult(HRESULT hr) {
  throw CORBA::BAD_OPERATION(static_cast<CORBA::ULong>(hr), CORBA::COMPLETED_NO);
}
