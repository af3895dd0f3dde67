// Requests the gateway served and those answered with an exception, counted by the
// publication's request interceptor; the monitor shows them less its own.
#pragma once

#include <atomic>
#include <cstdint>

namespace request_counts {

struct Counts {
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> failures{0};
};
Counts& all();   // every request of the process
Counts& own();   // the monitor's own, left out of what it shows

}  // namespace request_counts
