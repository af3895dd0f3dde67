// A process out of descriptors: the ORB's listener would find the waiting connection
// still there after each failed accept and try again at once, spinning a core while
// normal calls wait. The guard takes the ORB's accept: when no descriptor is free it
// closes the waiting connection with a descriptor held in reserve, so the client learns
// at once and the listener waits for the next, and it notes the refusal for the log.
#pragma once

namespace accept_guard {

// Opens the reserve descriptor; call once before the ORB listens.
void arm();
// True when a connection was refused for want of a descriptor since the last call.
bool takeRefusal();

}  // namespace accept_guard
