// Per-thread random numbers.
//
// Every thread owns at most one std::mt19937, created on its first draw from
// kDefaultRandomSeed, so threads never share generator state and unseeded
// threads all produce the same sequence. Work that must be reproducible
// regardless of the thread running it calls SetRandomSeed first.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "sfmkit/util/logging.h"

namespace sfmkit {

// The seed of a thread's first generator; 0 unless set by the "random_seed"
// option before worker threads start.
extern int kDefaultRandomSeed;

// The calling thread's generator; null until the thread draws or is seeded.
extern thread_local std::unique_ptr<std::mt19937> PRNG;

// Gives the calling thread a new generator seeded with `seed` and, under a
// process-wide mutex, seeds the C library's generator with the same value.
void SetRandomSeed(unsigned seed);

// Uniform integer in [min, max], both included.
template <typename T>
T DrawUniformInteger(T min, T max);

// Uniform value in [min, max). A double takes two consecutive 32-bit outputs
// r1, then r2, and returns min + (max - min) (r2 2^21 + floor(r1 / 2^11)) 2^-53,
// so that seeded sequences repeat whatever the standard library.
template <typename T>
T DrawUniformReal(T min, T max);

// Normally distributed value.
template <typename T>
T DrawGaussian(T mean, T stddev);

// Randomises the first `num_to_shuffle` positions: afterwards they hold a
// uniformly random selection of the elements in random order.
template <typename T>
void ShufflePrefix(uint32_t num_to_shuffle, std::vector<T>* elems);

// The same partial shuffle under the name some callers use.
template <typename T>
void Shuffle(uint32_t num_to_shuffle, std::vector<T>* elems) {
  ShufflePrefix(num_to_shuffle, elems);
}

////////////////////////////////////////////////////////////////////////////////
// Implementation
////////////////////////////////////////////////////////////////////////////////

namespace internal {
inline std::mt19937& ThreadGenerator() {
  if (PRNG == nullptr) {
    SetRandomSeed(static_cast<unsigned>(kDefaultRandomSeed));
  }
  return *PRNG;
}
}  // namespace internal

template <typename T>
T DrawUniformInteger(const T min, const T max) {
  std::uniform_int_distribution<T> distribution(min, max);
  return distribution(internal::ThreadGenerator());
}

template <typename T>
T DrawUniformReal(const T min, const T max) {
  std::uniform_real_distribution<T> distribution(min, max);
  return distribution(internal::ThreadGenerator());
}

template <>
inline double DrawUniformReal<double>(const double min, const double max) {
  std::mt19937& generator = internal::ThreadGenerator();
  const uint64_t r1 = generator();
  const uint64_t r2 = generator();
  const double fraction =
      static_cast<double>((r2 << 21) + (r1 >> 11)) * 0x1.0p-53;
  return min + (max - min) * fraction;
}

template <typename T>
T DrawGaussian(const T mean, const T stddev) {
  std::normal_distribution<T> distribution(mean, stddev);
  return distribution(internal::ThreadGenerator());
}

template <typename T>
void ShufflePrefix(const uint32_t num_to_shuffle, std::vector<T>* elems) {
  THROW_CHECK_LE(num_to_shuffle, elems->size());
  const size_t last = elems->size() - 1;
  for (size_t i = 0; i < num_to_shuffle; ++i) {
    const size_t j = DrawUniformInteger<size_t>(i, last);
    using std::swap;
    swap((*elems)[i], (*elems)[j]);
  }
}

}  // namespace sfmkit
