/*
 * Holds the random state and its seeding: PRNG is thread-local and replaced without locking, while
 * std::srand changes process-wide state and runs under a mutex.
 */
#include "sfmkit/math/random.h"

#include <cstdlib>
#include <mutex>

namespace sfmkit {

int kDefaultRandomSeed = 0;

thread_local std::unique_ptr<std::mt19937> PRNG;

namespace {
std::mutex& CRandomSeedMutex() {
  static std::mutex mutex;
  return mutex;
}
}  // namespace

void SetRandomSeed(const unsigned seed) {
  PRNG = std::make_unique<std::mt19937>(seed);
  std::lock_guard<std::mutex> lock(CRandomSeedMutex());
  std::srand(seed);
}

}  // namespace sfmkit
