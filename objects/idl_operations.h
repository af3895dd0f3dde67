// What the IDL says of an interface's operations, from the list generated out of
// KelProv.idl (KelProvOps.hh), for the frame's checks.
#pragma once

#include <KelProvOps.hh>

#include <cstring>

// The IDL operation `name` of the interface served on `Skeleton`, or null.
template <class Skeleton>
const IdlOperation* idlOperation(const char* name) {
  for (const IdlOperation& op : IdlInterface<Skeleton>::operations)
    if (std::strcmp(op.name, name) == 0) return &op;
  return nullptr;
}

template <class Skeleton>
bool idlCarriesVariant(const char* name) {
  const IdlOperation* op = idlOperation<Skeleton>(name);
  return op && op->carriesVariant;
}
