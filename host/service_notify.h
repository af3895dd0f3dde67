// Reports to a service manager that asked for them (NOTIFY_SOCKET in the environment,
// as systemd sets it for a unit of Type=notify): the run is ready once its name is
// bound, and it is stopping. Without the variable both do nothing.
#pragma once

void notifyReady();
void notifyStopping();  // sent once, however often a stop is asked for
