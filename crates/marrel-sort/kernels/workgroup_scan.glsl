// Workgroup scan steps shared by the scan and sort kernels. Include after
// the kernel header; the kernel enables GL_KHR_shader_subgroup_arithmetic.
#ifndef MARREL_SORT_WORKGROUP_SCAN_GLSL
#define MARREL_SORT_WORKGROUP_SCAN_GLSL

// The tile slot of local value x (0 to 1023) of a 1024-slot tile scanned by
// 256 threads: thread t owns the slots t, 256 + t, 512 + t and 768 + t, which
// hold its four consecutive values 4t to 4t + 3.
uint sort_scan_shared_helper(uint x) { return (x % 4u) * 256u + x / 4u; }

// Defines `uvec2 NAME(uint v)`, the workgroup exclusive scan: x is the sum of
// v over the threads of lower index, y the workgroup total. Every definition
// has its own shared slots, one per subgroup (32 at most). All threads of the
// workgroup must call it together; it holds two workgroup barriers, and a
// caller that runs it again puts a barrier between the two calls.
//
// When one subgroup can hold every subgroup total, subgroup 0 scans them with
// a subgroup sum; on narrower subgroups thread 0 scans them alone.
#define DEFINE_WORKGROUP_EXCLUSIVE_SCAN(NAME)                                   \
  shared uint NAME##_subgroup_sums[32];                                         \
  shared uint NAME##_workgroup_total[1];                                        \
  uvec2 NAME(uint v) {                                                          \
    const uint t = gl_LocalInvocationIndex;                                     \
    const uint lane = gl_SubgroupInvocationID;                                  \
    const uint sg = t / gl_SubgroupSize;                                        \
    const uint nsg = workgroup_invocations() / gl_SubgroupSize;                 \
    const uint incl = subgroupInclusiveAdd(v);                                  \
    if (lane == gl_SubgroupSize - 1u) NAME##_subgroup_sums[sg] = incl;          \
    barrier();                                                                  \
    if (nsg <= gl_SubgroupSize) {                                               \
      if (sg == 0u) {                                                           \
        const uint x = lane < nsg ? NAME##_subgroup_sums[lane] : 0u;            \
        const uint e = subgroupExclusiveAdd(x);                                 \
        if (lane < nsg) NAME##_subgroup_sums[lane] = e;                         \
        if (lane == nsg - 1u) NAME##_workgroup_total[0] = e + x;                \
      }                                                                         \
    } else if (t == 0u) {                                                       \
      uint s = 0u;                                                              \
      for (uint i = 0u; i < nsg; ++i) {                                         \
        const uint y = NAME##_subgroup_sums[i];                                 \
        NAME##_subgroup_sums[i] = s;                                            \
        s += y;                                                                 \
      }                                                                         \
      NAME##_workgroup_total[0] = s;                                            \
    }                                                                           \
    barrier();                                                                  \
    return uvec2(NAME##_subgroup_sums[sg] + incl - v, NAME##_workgroup_total[0]); \
  }

// Defines `uint NAME(uint carry, bool inclusive)`, the scan of the 1024-slot
// shared tile TILE in local-value order by 256 threads, with the workgroup
// scan SCAN. Every slot gets carry plus the sum of the values up to its own
// (inclusive) or before it (exclusive); returns the tile total without carry.
// Callers pass `inclusive` as a constant and put a barrier between filling
// the tile and the call, and between the call and reading others' slots.
#define DEFINE_SCAN_TILE(NAME, TILE, SCAN)                                      \
  uint NAME(uint carry, bool inclusive) {                                       \
    const uint t = gl_LocalInvocationIndex;                                     \
    uint s = 0u;                                                                \
    for (uint j = 0u; j < 4u; ++j) {                                            \
      const uint idx = j * 256u + t;                                            \
      const uint y = TILE[idx];                                                 \
      if (inclusive) {                                                          \
        s += y;                                                                 \
        TILE[idx] = s;                                                          \
      } else {                                                                  \
        TILE[idx] = s;                                                          \
        s += y;                                                                 \
      }                                                                         \
    }                                                                           \
    const uvec2 partial = SCAN(s);                                             \
    const uint off = carry + partial.x;                                         \
    for (uint j = 0u; j < 4u; ++j) TILE[j * 256u + t] += off;                   \
    return partial.y;                                                           \
  }

#endif
