// The lock count of the process's COM server module: each live object of the program's
// own COM classes holds one. The host names its counter once at start; a process that
// names none (a test) counts nothing.
#pragma once

#include <atomic>

#include <win/types.h>

void setModuleLockCount(std::atomic<LONG>* count);
void lockModule();
void unlockModule();
