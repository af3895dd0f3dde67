// The ORB of a servant test process: initialised on first use with a loopback endpoint,
// its root POA active; destroyed after the last test, which deletes every servant still
// active (and with them the provider objects they own).
#pragma once

#include <KelProv.hh>

CORBA::ORB_ptr testOrb();

// The minor code and completion of the BAD_OPERATION that `call` raises, or fails the
// test when it raises nothing or something else.
struct Raised {
  CORBA::ULong minor = 0;
  CORBA::CompletionStatus completed = CORBA::COMPLETED_MAYBE;
};
template <class Call>
Raised badOperation(Call&& call) {
  try {
    call();
  } catch (const CORBA::BAD_OPERATION& e) {
    return {e.minor(), e.completed()};
  }
  ADD_FAILURE() << "no BAD_OPERATION raised";
  return {};
}
