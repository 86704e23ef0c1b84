// A plain CPU implementation of the patch-match GPU passes, written from the
// same formulas as the shaders, pass for pass, on host copies of the level
// buffers. It holds the shaders to their formulas in the tests and is the
// CPU side of the benchmark; it is not used by the stereo runs.
//
// Samplers are emulated as the context configures them: nearest sampling of
// the reference image and the source depths, bilinear sampling with linear
// mip blending of the source array, transparent black outside. Random
// states follow the same 32-bit PCG32 arithmetic and are bit-exact.
#pragma once

#include <cstdint>
#include <vector>

#include "sfmkit/mvs/patch_match_options.h"

namespace sfmkit::mvs {

// PCG32 output of a 64-bit state and one step of the generator.
uint32_t PcgOutput(uint64_t state);
uint64_t PcgStep(uint64_t state);
// The uniform draw in [0, 1) of one PCG32 output: its top 24 bits over 2^24,
// exact in a float (the full 32 bits would round the largest outputs to 1).
float UniformFromBits(uint32_t bits);

struct PatchMatchReferenceLevel {
  uint32_t width = 0;
  uint32_t height = 0;
  // Sources with camera records; costs cover min(num_sources, 32).
  uint32_t num_sources = 0;
  std::vector<uint8_t> ref;  // width * height grey values
  // Source array packed as the GPU's upload (PackSourcePyramid): level j
  // of layer s is (array_width >> j) x (array_height >> j) bytes at
  // src_offsets[j] + s * size_j.
  uint32_t array_width = 0;
  uint32_t array_height = 0;
  uint32_t array_levels = 0;
  std::vector<uint64_t> src_offsets;
  std::vector<uint8_t> src_array;
  // Source depth array (geometric passes): depth_width x depth_height per
  // layer.
  uint32_t depth_width = 0;
  uint32_t depth_height = 0;
  std::vector<float> src_depths;
  std::vector<float> cameras;  // 43 floats per source
  float ref_K[4] = {0, 0, 0, 0};
  float ref_inv_K[4] = {0, 0, 0, 0};
  bool scale_aware = false;

  // The level buffers.
  std::vector<uint64_t> states;
  std::vector<float> depth;
  std::vector<float> normal;
  std::vector<float> costs;
  std::vector<uint32_t> selected_mask;
  std::vector<uint32_t> consistency_mask;
  std::vector<uint32_t> intensity;
  std::vector<float> ref_mean;
  std::vector<float> ref_mean_sq;
  std::vector<float> prior_depth;
  std::vector<float> prior_normal;
  std::vector<float> best_cost;
  std::vector<float> mean_photo_cost;
  std::vector<uint32_t> consistent_count;

  uint32_t NumCostSources() const { return num_sources < 32 ? num_sources : 32; }
  // Sizes every buffer for the level and fills them as a new level's.
  void AllocateBuffers();
};

// Builds the padded source pyramid from row-major grey images.
void BuildReferenceSourceArray(const std::vector<std::vector<uint8_t>>& images,
                               const std::vector<std::pair<uint32_t, uint32_t>>& sizes,
                               uint32_t padded_width, uint32_t padded_height, uint32_t levels,
                               PatchMatchReferenceLevel* level);

void ReferenceInitPrng(PatchMatchReferenceLevel* level, uint32_t seed);
void ReferenceStatistics(PatchMatchReferenceLevel* level, const PatchMatchOptions& options);
void ReferenceInitNormals(PatchMatchReferenceLevel* level, const PatchMatchOptions& options);
void ReferenceComputeCost(PatchMatchReferenceLevel* level, const PatchMatchOptions& options);
void ReferenceUpsampleReseed(PatchMatchReferenceLevel* level, const PatchMatchOptions& options);
// One colour of one iteration (first colour: pixels with x + y even).
void ReferenceSweep(PatchMatchReferenceLevel* level, const PatchMatchOptions& options,
                    int iteration, bool first_colour);
void ReferenceSubpixel(PatchMatchReferenceLevel* level, const PatchMatchOptions& options);
void ReferenceFilter(PatchMatchReferenceLevel* level, const PatchMatchOptions& options);

}  // namespace sfmkit::mvs
