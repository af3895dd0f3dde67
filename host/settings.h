// The gateway's settings from the environment (PELORUS_*), read once as the process
// starts and handed down from here to the parts that use them: no folder below host/
// reads the environment for a setting of its own. Each part's settings are a struct of
// its own, declared where they are used, with the defaults of a gateway without settings.
#pragma once

#include <cstddef>

#include "bridge/decode_budget.h"
#include "publication/publication_server.h"

struct Settings {
  // The naming calls, the bound-name check, the stop and the controller's connections.
  PublicationSettings publication;
  // What all decoded request values may hold together (PELORUS_DECODE_BUDGET_BYTES).
  std::size_t decodeBudget = kDefaultDecodeBudget;

  // Every setting from the environment; one that is unset or not a plain number in its
  // range keeps its default.
  static Settings fromEnvironment();
};

// The variable as a whole number in [0, max]: unset, empty or anything else is fallback.
// For the readers of further settings (each part's in a file of its own under host/).
unsigned long envSetting(const char* variable, unsigned long fallback, unsigned long max);
