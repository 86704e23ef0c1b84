// The sweep descriptor set, shared by the sweeps, the subpixel refinement,
// the filter and the upsample-reseed pass.
layout(set = 0, binding = 0) uniform sampler2D ref_image;
layout(set = 0, binding = 1) uniform sampler2DArray src_images;
layout(set = 0, binding = 2) uniform sampler2DArray src_depths;
layout(std430, set = 0, binding = 3) buffer Depths { float depths[]; };
layout(std430, set = 0, binding = 4) buffer Normals { float normals[]; };
layout(std430, set = 0, binding = 5) buffer Costs { float costs[]; };
layout(std430, set = 0, binding = 6) buffer SelectedMask { uint selected_mask[]; };
layout(std430, set = 0, binding = 7) buffer ConsistencyMask { uint consistency_mask[]; };
layout(std430, set = 0, binding = 8) buffer States { uvec2 states[]; };
layout(std430, set = 0, binding = 9) buffer Mean { float ref_mean[]; };
layout(std430, set = 0, binding = 10) buffer MeanSq { float ref_mean_sq[]; };
layout(std430, set = 0, binding = 11) buffer Cameras { float cameras[]; };
layout(std430, set = 0, binding = 12) buffer PriorDepths { float prior_depths[]; };
layout(std430, set = 0, binding = 13) buffer BestCost { float best_cost[]; };
layout(std430, set = 0, binding = 14) buffer ConsistentCount { uint consistent_count[]; };
layout(std430, set = 0, binding = 15) buffer PriorNormals { float prior_normals[]; };
layout(std430, set = 0, binding = 16) buffer MeanPhotometricCost { float mean_photo_cost[]; };

#define WITH_GEOMETRIC_COST
#define WITH_PRIOR

vec3 NormalAt(uint i) { return vec3(normals[3 * i], normals[3 * i + 1], normals[3 * i + 2]); }

void StoreNormal(uint i, vec3 n) {
  normals[3 * i] = n.x;
  normals[3 * i + 1] = n.y;
  normals[3 * i + 2] = n.z;
}

bool IsWeak(uint i) {
  float mu = ref_mean[i];
  return ref_mean_sq[i] - mu * mu < 0.02;
}

// Whether the pixel is weak, has a prior and all its 4-neighbours in the
// image are weak: such a pixel counts every source as consistent.
bool WeakWithWeakNeighbours(int x, int y, uint width, uint height, bool weak, float prior) {
  if (!weak || prior <= 0.0) return false;
  const ivec2 offsets[4] = ivec2[4](ivec2(0, -1), ivec2(0, 1), ivec2(-1, 0), ivec2(1, 0));
  for (int j = 0; j < 4; ++j) {
    int nx = x + offsets[j].x;
    int ny = y + offsets[j].y;
    if (nx < 0 || ny < 0 || nx >= int(width) || ny >= int(height)) continue;
    if (!IsWeak(uint(ny) * width + uint(nx))) return false;
  }
  return true;
}
