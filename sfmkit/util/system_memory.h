// What the machine offers in memory, for commands that refuse work whose
// arrays would not fit before they allocate them.
#pragma once

#include <cstdint>

namespace sfmkit {

// The machine's physical memory in bytes (all of it, not what is free now);
// 0 when the system does not say.
uint64_t PhysicalMemoryBytes();

}  // namespace sfmkit
