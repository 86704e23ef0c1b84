// Bounded random integers and partial shuffles drawn from the calling
// thread's generator with an exactly specified method, so that a seeded run
// repeats draw for draw regardless of the standard library in use.
#pragma once

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "sfmkit/math/random.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {

// An integer uniformly drawn from 0 ... max with the given 32-bit Mersenne
// Twister (multiply-and-shift with rejection of the biased low part). Below
// 2^32 one output is used per attempt; larger ranges join two outputs, the
// first as the high half.
inline uint64_t RandomUniformInteger(std::mt19937& generator, const uint64_t max) {
  if (max < (uint64_t{1} << 32)) {
    const uint64_t range = max + 1;
    const uint64_t threshold = ((uint64_t{1} << 32) - range) % range;
    while (true) {
      const uint64_t product = static_cast<uint64_t>(generator()) * range;
      if ((product & 0xffffffffULL) >= threshold) {
        return product >> 32;
      }
    }
  }
  const auto draw64 = [&generator]() {
    const uint64_t high = generator();
    const uint64_t low = generator();
    return (high << 32) | low;
  };
  if (max == UINT64_MAX) {
    return draw64();
  }
  const uint64_t range = max + 1;
  const uint64_t threshold = (0 - range) % range;
  while (true) {
    const unsigned __int128 product =
        static_cast<unsigned __int128>(draw64()) * range;
    if (static_cast<uint64_t>(product) >= threshold) {
      return static_cast<uint64_t>(product >> 64);
    }
  }
}

// The same draw from the calling thread's generator.
inline uint64_t RandomUniformInteger(const uint64_t max) {
  return RandomUniformInteger(internal::ThreadGenerator(), max);
}

// For i = 0 ... num_to_shuffle - 1 swaps elems[i] with elems[i + c], c drawn
// by RandomUniformInteger from 0 ... size - i - 1. The first num_to_shuffle
// entries are then a uniformly chosen selection in random order.
template <typename T>
void UniformShufflePrefix(const uint32_t num_to_shuffle,
                          std::vector<T>* elems) {
  THROW_CHECK_LE(num_to_shuffle, elems->size());
  const uint64_t size = elems->size();
  for (uint64_t i = 0; i < num_to_shuffle; ++i) {
    const uint64_t c = RandomUniformInteger(size - i - 1);
    using std::swap;
    swap((*elems)[i], (*elems)[i + c]);
  }
}

}  // namespace sfmkit
