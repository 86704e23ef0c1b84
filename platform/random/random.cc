/*
 * Turns a seed into a repeatable stream of numbers: the key fills part of `input_`, Refill mixes
 * that into 16 words, and NextU32 deals them out. The other draws all go through NextU32, so
 * changing how many words one of them takes shifts every later value for the same seed.
 */
#include "platform/random/random.h"

#include <bit>

namespace platform::random {
namespace {

inline void QuarterRound(std::array<uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace

std::array<uint32_t, 16> ChaChaBlock(const std::array<uint32_t, 16>& state, int rounds) {
  std::array<uint32_t, 16> x = state;
  // Each pass is two rounds, first the columns of the 4x4 state and then its diagonals, so 12
  // rounds make six passes.
  for (int r = 0; r < rounds; r += 2) {
    QuarterRound(x, 0, 4, 8, 12);
    QuarterRound(x, 1, 5, 9, 13);
    QuarterRound(x, 2, 6, 10, 14);
    QuarterRound(x, 3, 7, 11, 15);
    QuarterRound(x, 0, 5, 10, 15);
    QuarterRound(x, 1, 6, 11, 12);
    QuarterRound(x, 2, 7, 8, 13);
    QuarterRound(x, 3, 4, 9, 14);
  }
  // Without adding the input back, the rounds could be run in reverse to recover the key.
  for (size_t i = 0; i < 16; ++i) x[i] += state[i];
  return x;
}

std::array<uint32_t, 8> KeyFromSeed(uint64_t seed) {
  constexpr uint64_t kMul = 6364136223846793005ull;
  constexpr uint64_t kInc = 11634580027462260723ull;
  std::array<uint32_t, 8> key{};
  uint64_t state = seed;
  for (auto& word : key) {
    state = state * kMul + kInc;
    const uint64_t x = state;
    const uint32_t xorshifted = static_cast<uint32_t>(((x >> 18) ^ x) >> 27);
    // The top five bits give a rotation of 0 to 31.
    word = std::rotr(xorshifted, static_cast<int>(x >> 59));
  }
  return key;
}

ChaCha12Rng::ChaCha12Rng(const std::array<uint32_t, 8>& key) {
  input_[0] = 0x61707865;
  input_[1] = 0x3320646e;
  input_[2] = 0x79622d32;
  input_[3] = 0x6b206574;
  for (size_t i = 0; i < 8; ++i) input_[4 + i] = key[i];
}

void ChaCha12Rng::Refill() {
  block_ = ChaChaBlock(input_, 12);
  // The counter steps after use, so the first block has counter 0; a wrap of the low word carries
  // into the high one.
  if (++input_[12] == 0) ++input_[13];
  next_ = 0;
}

uint32_t ChaCha12Rng::NextU32() {
  if (next_ == 16) Refill();
  return block_[next_++];
}

uint64_t ChaCha12Rng::NextU64() {
  // Separate statements fix which word is drawn first.
  const uint64_t low = NextU32();
  const uint64_t high = NextU32();
  return (high << 32) | low;
}

float ChaCha12Rng::NextF32() {
  // 23 bits fit a float exactly, so the largest result is 8388607/8388608 and never rounds up to
  // 1.
  return static_cast<float>(NextU32() >> 9) * (1.0f / 8388608.0f);
}

uint64_t ChaCha12Rng::Below(uint64_t bound) {
  // Multiply-and-reject: the low half of the product decides whether the
  // draw fell into the short final interval.
  if (bound <= 0xffffffffull) {
    const uint32_t b = static_cast<uint32_t>(bound);
    // This is 2^32 mod b: for b = 10 it is 6, and rejecting those 6 draws leaves 429496729 for
    // each result.
    const uint32_t threshold = static_cast<uint32_t>(-b) % b;
    while (true) {
      const uint64_t m = static_cast<uint64_t>(NextU32()) * b;
      if (static_cast<uint32_t>(m) >= threshold) return m >> 32;
    }
  }
  const uint64_t threshold = (0 - bound) % bound;
  while (true) {
    const unsigned __int128 m = static_cast<unsigned __int128>(NextU64()) * bound;
    if (static_cast<uint64_t>(m) >= threshold) return static_cast<uint64_t>(m >> 64);
  }
}

}  // namespace platform::random
