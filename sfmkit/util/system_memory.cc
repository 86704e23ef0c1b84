/*
 * Multiplies the page count by the page size in 64 bits.
 */
#include "sfmkit/util/system_memory.h"

#include <unistd.h>

namespace sfmkit {

uint64_t PhysicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  // sysconf signals failure with -1, which the unsigned casts would turn huge.
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

}  // namespace sfmkit
