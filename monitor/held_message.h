// One message as the monitor holds it: numbered, timed, its fields read once from the
// provider. Shared by the ring and every observer that still has to send it.
#pragma once

#include <PelorusMonitor.hh>
#include <kel/kel_provider.h>

#include <cstdint>
#include <memory>
#include <mutex>

struct HeldMessage {
  std::uint64_t sequence = 0;
  std::uint64_t time = 0;  // ms since 1970
  std::size_t bytes = 0;   // what it costs the ring's byte bound

  // Reads every field of the provider's message (a field that cannot be read stays
  // empty). Calls the provider: no lock may be held.
  static std::shared_ptr<HeldMessage> read(IKelMessage* message);

  // A copy of the fields for one delivery.
  void copyTo(PelorusMonitor::Message& to) const;

 private:
  // Copies of the value's any may share its buffer: they are made one at a time.
  mutable std::mutex copying_;
  PelorusMonitor::Message fields_;
};
using HeldPtr = std::shared_ptr<const HeldMessage>;

// Milliseconds since 1970 now.
std::uint64_t wallMs();
