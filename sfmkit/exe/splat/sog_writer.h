// SOG folder writer: one splat PLY becomes "meta.json" and five or seven
// lossless WebP planes.
//
// Layout (every plane 8-bit RGBA, W x H from SogTextureSize, pixel i = the
// i-th splat of the Morton order, pixels from N on all zero):
//   means_l / means_u  low / high bytes of the 16-bit positions after a signed
//                      logarithm, x, y, z in R, G, B, alpha 255
//   quats              smallest-three rotation: three kept components in R, G,
//                      B and 252 + the index of the dropped one in alpha
//   scales, sh0        labels into 256-entry codebooks (sh0 alpha: opacity)
//   shN_centroids      the SH palette as codebook labels, 64 entries per row
//   shN_labels         palette index of every splat, 16 bits in R and G
// "meta.json" (version 2) is written compactly with its members in a fixed
// order, after every plane.
//
// Before the first plane is written the old "meta.json" and planes that the
// new layout does not write are removed, so a run that stops part way leaves
// a folder without "meta.json" (incomplete) rather than an old index beside
// new planes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "sfmkit/util/velmora_ply.h"

namespace sfmkit {

class OptionManager;

inline constexpr uint64_t kMaxTextureDimension = 16383;

struct SogWriterOptions {
  int32_t gpu_index = -1;
  int32_t iterations = 10;
  uint64_t palette_size = 0;  // 0 = DefaultShPaletteSize
  uint64_t max_tile_bytes = uint64_t{256} << 20;
  uint64_t max_resident_sh_bytes = uint64_t{2048} << 20;
};

// The options a SOG command registers.
struct SogOptions {
  int32_t gpu_index = -1;
  int32_t iterations = 10;
  int32_t palette_size = 0;
  int32_t max_tile_mb = 256;
  int32_t max_resident_sh_mb = 2048;

  // Checks the ranges and converts megabytes to bytes.
  SogWriterOptions ToWriterOptions() const;
};

void AddSogOptions(SogOptions* options, OptionManager* manager);

// Axis-aligned box of the splats' 3-sigma ellipsoids.
struct SplatBound {
  std::array<double, 3> min{};
  std::array<double, 3> max{};
};

struct SogWriteResult {
  uint64_t count = 0;
  uint8_t sh_bands = 0;
  std::optional<uint64_t> palette_entries;
  uint64_t total_bytes = 0;
  SplatBound bound;
};

// Width and height of the planes of n splats.
std::pair<uint64_t, uint64_t> SogTextureSize(uint64_t n);
// The automatic palette size: the largest power of two not above n, capped
// at 65536 (1024 for n = 0).
uint64_t DefaultShPaletteSize(uint64_t n);
// Splat indices ordered along a 30-bit Morton curve; runs of more than 256
// equal codes are ordered again inside their own box.
std::vector<uint32_t> MortonOrder(const std::vector<float>& positions, uint64_t n);
SplatBound ComputeSplatBound(const SplatPlyData& splats);

// Converts the PLY at `input_path` into a SOG folder at `output_dir`.
SogWriteResult WriteSog(const std::filesystem::path& input_path,
                        const std::filesystem::path& output_dir,
                        const SogWriterOptions& options);

}  // namespace sfmkit
