/*
 * Counts through the host's pointer; set it before the first lock, or unlocks outnumber locks.
 */
#include "module_lock.h"

namespace {
std::atomic<std::atomic<LONG>*> lockCount{nullptr};
}

void setModuleLockCount(std::atomic<LONG>* count) { lockCount.store(count); }

void lockModule() {
  if (auto* count = lockCount.load()) ++*count;
}

void unlockModule() {
  if (auto* count = lockCount.load()) --*count;
}
