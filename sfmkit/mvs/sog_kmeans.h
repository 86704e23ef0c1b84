// Spherical-harmonics palette of the SOG writer: one row of SH coefficients
// per splat (at most 45) clustered into a palette with Lloyd's k-means.
//
// Rows come from a SogShSource: resident (the block already in memory, used
// in place) or streaming (re-read from the PLY on every pass, with one tile
// read ahead on a worker thread). The nearest-entry search of every pass runs
// on the GPU (SogPaletteClusterer); seeding, accumulation, the centroid
// update and the stop rule run on the calling thread. Seeds come from a fixed
// 64-bit seed through SplitMix64 and a partial Fisher-Yates shuffle, so a run
// repeats bit for bit on every standard library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace sfmkit::mvs {

// Source of SH rows for the clustering.
class SogShSource {
 public:
  virtual ~SogShSource() = default;
  virtual uint64_t rows() const = 0;
  virtual uint64_t dims() const = 0;
  // Writes rows [first_row, first_row + num_rows) to dst, row after row.
  virtual void Read(uint64_t first_row, uint64_t num_rows, float* dst) = 0;
  // The whole block when every row is in memory, else null.
  virtual const float* data() const = 0;
};

using SogShReader = std::function<void(uint64_t first_row, uint64_t num_rows, float* dst)>;

// Borrows `data` (rows x dims floats); the caller keeps it alive.
std::unique_ptr<SogShSource> MakeResidentShSource(const float* data, uint64_t rows, uint64_t dims);
std::unique_ptr<SogShSource> MakeStreamingShSource(uint64_t rows, uint64_t dims,
                                                   SogShReader reader);

struct SogKMeansOptions {
  int32_t gpu_index = -1;
  int32_t iterations = 10;
  uint64_t max_tile_bytes = uint64_t{256} << 20;
};

struct SogShPalette {
  std::vector<float> centroids;  // num_entries x dims
  std::vector<uint32_t> labels;  // one per row
  uint64_t num_entries = 0;
};

// Fails unless a Vulkan instance with at least one physical device exists.
void RequireSogVulkanDevice();

// The seed generator's start state.
inline constexpr uint64_t kSogSeedState = 0x50601D9E5EED2024ull;
// SplitMix64: advances `state` and returns the next output.
uint64_t SplitMix64Next(uint64_t* state);
// Row indices of the first min(n, k) slots of a partial Fisher-Yates shuffle
// of 0 .. n-1 with unbiased draws from SplitMix64.
std::vector<uint32_t> SampleSeedRows(uint64_t n, uint64_t k, uint64_t* state);

// Clusters the rows of `source` into k entries (fewer rows than k: one entry
// per row, without the GPU). Throws on every failure.
SogShPalette ClusterShPalette(SogShSource& source, uint64_t k, const SogKMeansOptions& options);

}  // namespace sfmkit::mvs
