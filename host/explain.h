// What the program says on standard error when it ends before a run could start, and
// the help and version of `pelorus --help` and `--version`. None of it goes to the log.
#pragma once

#include <win/registry.h>

void printUsage();
void printVersion();

// The run's AppID check failed with `status`. A missing key (not registered) is told
// on a terminal, or when PELORUS_EXPLAIN=1, as what is missing and the command that
// mends it; any other error always, naming the registry file and the error.
void explainAppIdFailure(LSTATUS status);
// A registration action could not write the AppID key: names the file and the error.
void explainRegistryWriteFailure(LSTATUS status);

// Whether the ProgID resolves to a class in the registry the run reads.
bool progIdRegistered(const char* progId);
