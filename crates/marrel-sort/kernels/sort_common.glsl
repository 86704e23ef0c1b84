// Sizes every sort kernel derives from the key count n, in wrapping u32
// arithmetic: n + 1024 must not wrap, so n is at most 2^32 - 1025.
#ifndef MARREL_SORT_SORT_COMMON_GLSL
#define MARREL_SORT_SORT_COMMON_GLSL

const uint WORKGROUP_SIZE = 256u;
const uint KEYS_PER_THREAD = 4u;
const uint BLOCK_KEYS = 1024u;
const uint RADIX_BITS = 8u;
const uint RADIX = 256u;

// ceil(n / 1024), formed as n + 1024, minus 1, divided by 1024.
uint sort_block_count(uint n) { return (n + BLOCK_KEYS - 1u) / BLOCK_KEYS; }

// 256 reduce groups per run of 1024 blocks.
uint sort_reduce_group_count(uint block_count) {
  return RADIX * ((block_count + BLOCK_KEYS - 1u) / BLOCK_KEYS);
}

#endif
