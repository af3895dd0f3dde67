#include <malloc.h>

#include "service_module.h"

int main() {
  // A call that carries a large array frees all its blocks at its end. With glibc's
  // defaults the heap's top then goes back to the system once 128 KB of it is free, and
  // the next such call faults every page in again (a hundred faults for 10,000 strings).
  // The heap keeps what a call used instead: the bounds glibc's own adjustment reaches
  // after one large block.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  return serviceModule.entry();
}
