// The trainer's random generator: ChaCha12 keyed from a 64-bit seed.
//
// The ChaCha state is the constant "expand 32-byte k", the 256-bit key, a
// 64-bit block counter (words 12 and 13) and a zero nonce (words 14 and 15).
// Words are handed out in block order. FromSeed expands a seed into the key
// with eight steps of the 64-bit linear congruential generator (multiplier
// 6364136223846793005, increment 11634580027462260723; the state advances
// before each output), each yielding the PCG XSH-RR output of the new state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace platform::random {

// One ChaCha block: `rounds` rounds (even) over the 16-word input `state`,
// added to the input. The state is the caller's, so the block function can
// be checked against published vectors of any nonce layout.
std::array<uint32_t, 16> ChaChaBlock(const std::array<uint32_t, 16>& state, int rounds);

// The 32-byte key (eight little-endian words) that FromSeed derives.
std::array<uint32_t, 8> KeyFromSeed(uint64_t seed);

class ChaCha12Rng {
 public:
  explicit ChaCha12Rng(const std::array<uint32_t, 8>& key);
  static ChaCha12Rng FromSeed(uint64_t seed) { return ChaCha12Rng(KeyFromSeed(seed)); }

  uint32_t NextU32();
  // Two words, the first one low.
  uint64_t NextU64();
  // Uniform in [0, 1): the top 23 bits of a word over 2^23.
  float NextF32();
  // Uniform in [0, bound), without bias; `bound` must be at least 1.
  uint64_t Below(uint64_t bound);

  // Fisher–Yates from the back.
  template <typename T>
  void Shuffle(std::span<T> items) {
    for (size_t i = items.size(); i > 1; --i) {
      const size_t j = static_cast<size_t>(Below(i));
      std::swap(items[i - 1], items[j]);
    }
  }

 private:
  void Refill();

  std::array<uint32_t, 16> input_{};
  std::array<uint32_t, 16> block_{};
  size_t next_ = 16;
};

}  // namespace platform::random
