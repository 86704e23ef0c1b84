#version 450
// Nearest palette entry of every row of a tile of spherical-harmonics rows.
// Invocation g labels row g (g < num_rows) with the entry j that minimises
// |entry_j|^2 - 2 row . entry_j in 32-bit floats, the lowest index on ties
// and 0 when every distance is NaN. The palette is staged through shared
// memory CHUNK entries at a time; every invocation of the workgroup helps
// loading, including those past the last row.

#define MAX_DIMS 45

layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

layout(constant_id = 0) const uint DIMS = 45;
layout(constant_id = 1) const uint CHUNK = 32;

layout(push_constant) uniform Params {
  uint num_rows;
  uint num_entries;
} params;

layout(std430, set = 0, binding = 0) readonly buffer Rows { float rows[]; };
layout(std430, set = 0, binding = 1) readonly buffer Centroids { float centroids[]; };
layout(std430, set = 0, binding = 2) readonly buffer Norms { float norms[]; };
layout(std430, set = 0, binding = 3) writeonly buffer Labels { uint labels[]; };

shared float chunk_entries[CHUNK * DIMS];
shared float chunk_norms[CHUNK];

void main() {
  const uint g = gl_GlobalInvocationID.x;
  const uint local = gl_LocalInvocationID.x;
  const bool handled = g < params.num_rows;

  float row[MAX_DIMS];
  if (handled) {
    for (uint d = 0; d < DIMS; ++d) row[d] = rows[g * DIMS + d];
  }
  float best = 1.0 / 0.0;
  uint best_label = 0;

  for (uint base = 0; base < params.num_entries; base += CHUNK) {
    const uint count = min(CHUNK, params.num_entries - base);
    barrier();
    for (uint i = local; i < count * DIMS; i += 256) {
      chunk_entries[i] = centroids[base * DIMS + i];
    }
    for (uint i = local; i < count; i += 256) chunk_norms[i] = norms[base + i];
    barrier();
    if (!handled) continue;
    for (uint j = 0; j < count; ++j) {
      const uint e = j * DIMS;
      float s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
      uint d = 0;
      for (; d + 4 <= DIMS; d += 4) {
        s0 += row[d] * chunk_entries[e + d];
        s1 += row[d + 1] * chunk_entries[e + d + 1];
        s2 += row[d + 2] * chunk_entries[e + d + 2];
        s3 += row[d + 3] * chunk_entries[e + d + 3];
      }
      float dot_value = ((s0 + s1) + s2) + s3;
      for (; d < DIMS; ++d) dot_value += row[d] * chunk_entries[e + d];
      const float dist = chunk_norms[j] - 2.0 * dot_value;
      if (dist < best) {
        best = dist;
        best_label = base + j;
      }
    }
  }
  if (handled) labels[g] = best_label;
}
