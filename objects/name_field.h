// The size of a run's NAME and PROGID fields: 255 bytes and the terminator. The command
// line refuses longer ones, so each copy down the line fits.
#pragma once

#include <cstddef>

inline constexpr std::size_t kNameFieldSize = 256;
