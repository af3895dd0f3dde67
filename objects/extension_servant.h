#pragma once

#include "variable_owner_servant.h"

// Everything an extension offers besides its variables goes through execute.
class ExtensionServant
    : public VariableOwnerServant<ExtensionServant, POA_KelProv::Extension, IKelExtension> {};

template <>
struct ChildServant<IKelExtension> {
  using type = ExtensionServant;
  static constexpr const char* kind = "extension";  // in an object's path
};
