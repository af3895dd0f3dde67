// What the IDL says of an interface's operations, from the list generated out of
// KelProv.idl (KelProvOps.hh), for the frame's checks.
#pragma once

#include <KelProvOps.hh>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace idl_index {

constexpr std::uint32_t hash(const char* name) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (; *name; ++name) h = (h ^ static_cast<unsigned char>(*name)) * 16777619u;
  return h;
}

// The operations of one interface in an open-addressed table made at compile time, so a
// request's operation is found with one hash and, as a rule, one compare: the frame
// looks every request up, and a walk of the list costs a compare per operation.
template <class Skeleton>
struct Table {
  static constexpr auto& operations = IdlInterface<Skeleton>::operations;
  static constexpr std::size_t kCount = std::size(operations);
  static constexpr std::size_t kSlots = std::bit_ceil(kCount * 2);
  static_assert(kCount < 127, "slots hold an operation's position in a signed char");

  static constexpr std::array<signed char, kSlots> slots = [] {
    std::array<signed char, kSlots> made{};
    made.fill(-1);
    for (std::size_t i = 0; i < kCount; ++i) {
      std::size_t s = hash(operations[i].name) & (kSlots - 1);
      while (made[s] != -1) s = (s + 1) & (kSlots - 1);
      made[s] = static_cast<signed char>(i);
    }
    return made;
  }();

  static int find(const char* name) {
    for (std::size_t s = hash(name) & (kSlots - 1);; s = (s + 1) & (kSlots - 1)) {
      const int i = slots[s];
      if (i < 0 || std::strcmp(operations[i].name, name) == 0) return i;
    }
  }
};

}  // namespace idl_index

// The position of IDL operation `name` in the list of the interface served on
// `Skeleton`, or -1 (the ORB's own operations: _is_a, _non_existent, ...).
template <class Skeleton>
int idlOperationIndex(const char* name) {
  return idl_index::Table<Skeleton>::find(name);
}

// The IDL operation `name` of the interface served on `Skeleton`, or null.
template <class Skeleton>
const IdlOperation* idlOperation(const char* name) {
  const int i = idlOperationIndex<Skeleton>(name);
  return i < 0 ? nullptr : &IdlInterface<Skeleton>::operations[i];
}

template <class Skeleton>
bool idlCarriesVariant(const char* name) {
  const IdlOperation* op = idlOperation<Skeleton>(name);
  return op && op->carriesVariant;
}
