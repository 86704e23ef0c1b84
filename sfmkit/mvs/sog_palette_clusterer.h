// GPU half of the spherical-harmonics palette clustering: for every row of a
// tile of coefficient rows, the index of the nearest palette entry.
//
// Contract: construct once per clustering run (it opens its own Vulkan device
// and pipeline and sizes a tile from the device limits, its memory and a byte
// budget); then, for each pass, call SetCentroids once and AssignTile for every
// tile of at most tile_rows() rows. Every call records one command buffer,
// submits it and waits until the queue is idle, so nothing is in flight when
// a call returns. Every failure logs and throws std::invalid_argument.
//
// Distances are |entry|^2 - 2 row . entry in 32-bit floats (the row's own norm
// is the same for every entry); ties go to the lowest index and a row whose
// distances are all NaN gets label 0.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>


namespace sfmkit::mvs {

// Length of the shader's per-row array (its MAX_DIMS).
inline constexpr uint64_t kMaxDims = 45;
// Invocations per workgroup of the assignment shader.
inline constexpr uint64_t kAssignWorkgroupSize = 256;

// Rows per tile for the given sizes and device facts: the byte budget, the
// storage-buffer range and half of the largest device-local heap (after the
// palette) bound it; above 256 it is a multiple of 256; at least 1, at most
// `rows`.
uint64_t SogTileRows(uint64_t dims, uint64_t k, uint64_t rows, uint64_t max_tile_bytes,
                     uint64_t max_storage_buffer_range, uint64_t largest_device_local_heap);

// Shared memory of one palette chunk of `chunk` entries of `dims` floats.
inline uint64_t SogSharedBytes(uint64_t dims, uint64_t chunk) { return (dims + 1) * chunk * 4; }

class SogPaletteClusterer {
 public:
  // A negative gpu_index picks the discrete GPU with the most device-local
  // memory (the CPU device counts only when CORVANE_ALLOW_CPU_GPU=1).
  SogPaletteClusterer(int32_t gpu_index, uint64_t dims, uint64_t k, uint64_t rows,
                      uint64_t max_tile_bytes);
  ~SogPaletteClusterer();
  SogPaletteClusterer(const SogPaletteClusterer&) = delete;
  SogPaletteClusterer& operator=(const SogPaletteClusterer&) = delete;

  // Uploads k x dims centroids and their k squared norms.
  void SetCentroids(const std::vector<float>& centroids, const std::vector<float>& norms);
  // Labels `rows` rows (1 .. tile_rows()), stored row after row at `data`.
  void AssignTile(const float* data, uint64_t rows, uint32_t* labels);

  uint64_t tile_rows() const { return tile_rows_; }
  int32_t chunk() const { return chunk_; }

 private:
  uint64_t dims_ = 0;
  uint64_t k_ = 0;
  uint64_t tile_rows_ = 0;
  int32_t chunk_ = 32;
  uint64_t norms_offset_ = 0;

  // The device context and the assignment pass with its buffers.
  struct Gpu;
  std::unique_ptr<Gpu> gpu_;
};

// Makes sure the process-wide Vulkan instance exists (throws otherwise).
void RequireVulkanInstance();

}  // namespace sfmkit::mvs
