#include "sfmkit/util/system_memory.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace sfmkit {
namespace {

// The kernel's own figure ("MemTotal: N kB") agrees with the helper to
// within the few megabytes the kernel keeps for itself.
TEST(SystemMemoryTest, AgreesWithTheKernelsTotal) {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  while (meminfo >> key) {
    if (key == "MemTotal:") {
      meminfo >> kib;
      break;
    }
  }
  ASSERT_GT(kib, 0u);
  const uint64_t bytes = PhysicalMemoryBytes();
  const double ratio = static_cast<double>(bytes) / (static_cast<double>(kib) * 1024.0);
  EXPECT_GT(ratio, 0.9);
  EXPECT_LT(ratio, 1.1);
}

}  // namespace
}  // namespace sfmkit
