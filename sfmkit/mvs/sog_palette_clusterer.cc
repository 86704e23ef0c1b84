/*
 * Finds the nearest palette entry for each row of a tile by running a compute shader on a Vulkan
 * device. The constructor opens the device, settles the palette chunk and the tile size from its
 * limits, then allocates the buffers and builds the pipeline, so that later calls only copy and
 * dispatch. SetCentroids loads the palette; AssignTile sends rows up, dispatches and brings labels
 * back, and so needs a palette loaded first. Both write the same staging buffer and record into
 * the same command batch, so calls on one object must not overlap.
 */
#include "sfmkit/mvs/sog_palette_clusterer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sfmkit/gpu/buffer.h"
#include "sfmkit/gpu/command_batch.h"
#include "sfmkit/gpu/compute_pipeline.h"
#include "sfmkit/gpu/context.h"
#include "sfmkit/gpu/descriptor_layout.h"
#include "sfmkit/gpu/descriptor_set.h"
#include "sfmkit/mvs/gpu_shaders.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/vulkan.h"

namespace sfmkit::mvs {
namespace {

bool EnsureVulkanInstance() { return LoadVulkanApi(); }

// Returns 0 when no heap carries the device-local flag; SogTileRows then leaves the heap out of
// its bounds.
uint64_t LargestDeviceLocalHeap(const VkPhysicalDeviceMemoryProperties& memory) {
  uint64_t largest = 0;
  for (uint32_t h = 0; h < memory.memoryHeapCount; ++h) {
    if (memory.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) {
      largest = std::max<uint64_t>(largest, memory.memoryHeaps[h].size);
    }
  }
  return largest;
}

}  // namespace

void RequireVulkanInstance() {
  THROW_CHECK(EnsureVulkanInstance()) << "Failed to create a Vulkan instance for SOG clustering";
}

// Takes the smallest bound, then rounds down to whole workgroups. With 45 dimensions a row is 180
// bytes, so a budget of 1000000 bytes allows 5555 rows, which become 5376, or 21 groups of 256.
// dims must not be 0, because row_bytes is a divisor.
uint64_t SogTileRows(uint64_t dims, uint64_t k, uint64_t rows, uint64_t max_tile_bytes,
                     uint64_t max_storage_buffer_range, uint64_t largest_device_local_heap) {
  const uint64_t row_bytes = 4 * dims;
  const uint64_t centroid_bytes = row_bytes * k;
  const uint64_t norm_bytes = 4 * k;
  // The range limit counts twice because rows and labels (4 bytes per row) are bound as separate
  // storage buffers.
  uint64_t tile = std::min({max_tile_bytes / row_bytes, rows, max_storage_buffer_range / row_bytes,
                            max_storage_buffer_range / 4});
  if (largest_device_local_heap > 0) {
    // Doubles, because a palette larger than half the heap makes the budget negative, where
    // unsigned arithmetic would wrap. The test below then skips this bound.
    const double budget = 0.5 * static_cast<double>(largest_device_local_heap) -
                          static_cast<double>(centroid_bytes) - static_cast<double>(norm_bytes);
    const double cost = 2.0 * static_cast<double>(row_bytes) + 4.0;
    if (budget > cost) tile = std::min(tile, static_cast<uint64_t>(budget / cost));
  }
  if (tile > kAssignWorkgroupSize) tile -= tile % kAssignWorkgroupSize;
  // A byte budget below one row divides to 0 and is raised to one row here. The last min still
  // wins, so zero rows give zero.
  tile = std::max<uint64_t>(tile, 1);
  return std::min(tile, rows);
}

// Members are destroyed in reverse order, so context must stay first: the objects below it are
// created from it and have to go before it.
struct SogPaletteClusterer::Gpu {
  std::unique_ptr<gpu::Context> context;
  gpu::DescriptorLayout layout;
  gpu::ComputePipeline pipeline;
  gpu::DescriptorSet set;
  gpu::CommandBatch batch;
  gpu::Buffer rows;
  gpu::Buffer centroids;
  gpu::Buffer norms;
  gpu::Buffer labels;
  gpu::Buffer upload;
  gpu::Buffer readback;
};

namespace {

// A tile, palette or staging buffer; a failed allocation names the tile
// size option.
gpu::Buffer ClusteringBuffer(const gpu::Context& context, uint64_t bytes,
                             VkBufferUsageFlags usage, VkMemoryPropertyFlags flags) {
  try {
    return gpu::Buffer(context, bytes, usage, flags);
  } catch (const std::invalid_argument& error) {
    THROW_ERROR() << "Out of Vulkan memory allocating " << bytes
                  << " bytes for SOG clustering; lower --max_tile_mb (" << error.what() << ")";
  }
  return {};
}

}  // namespace

SogPaletteClusterer::SogPaletteClusterer(int32_t gpu_index, uint64_t dims, uint64_t k,
                                         uint64_t rows, uint64_t max_tile_bytes)
    : dims_(dims), k_(k), gpu_(std::make_unique<Gpu>()) {
  THROW_CHECK_GT(dims, 0u);
  THROW_CHECK_LE(dims, kMaxDims)
      << "The assignment shader holds a splat's coefficients in a " << kMaxDims
      << "-slot array; clustering " << dims
      << " dimensions needs MAX_DIMS raised in sog_assign.comp";
  RequireVulkanInstance();
  if (gpu_index < 0) gpu_index = SelectDiscreteGpus(false, "SOG clustering").front();

  gpu::ContextOptions context_options;
  context_options.device_index = gpu_index;
  gpu_->context = gpu::Context::Open(context_options);
  if (gpu_->context == nullptr) {
    THROW_ERROR() << "Failed to create a Vulkan device for SOG clustering "
                  << "(gpu_index " << gpu_index << ")";
  }
  const gpu::Context& context = *gpu_->context;
  const VkPhysicalDeviceLimits& limits = context.properties().limits;

  // Halves the chunk until it fits: 45 dimensions and 32 entries need 46 * 32 * 4 = 5888 bytes.
  const auto shared_bytes = [this](int32_t chunk) { return SogSharedBytes(dims_, chunk); };
  while (shared_bytes(chunk_) > limits.maxComputeSharedMemorySize && chunk_ > 1) chunk_ /= 2;
  // The loop also ends at a chunk of 1, so the limit has to be tested once more.
  THROW_CHECK_LE(shared_bytes(chunk_), limits.maxComputeSharedMemorySize)
      << "The device cannot hold even one palette entry in shared memory";
  const uint64_t row_bytes = 4 * dims_;
  const uint64_t centroid_bytes = row_bytes * k_;
  const uint64_t norm_bytes = 4 * k_;
  // The palette is not tiled, so all of it must fit in one storage buffer binding.
  THROW_CHECK_LE(centroid_bytes, limits.maxStorageBufferRange)
      << "A " << k_ << "-entry palette of " << dims_
      << " dimensions exceeds the device's maximum storage buffer range";
  tile_rows_ = SogTileRows(dims_, k_, rows, max_tile_bytes, limits.maxStorageBufferRange,
                           LargestDeviceLocalHeap(context.memory_properties()));
  // Rounds up as AssignTile does, so a full tile is known to fit in a single dispatch.
  const uint64_t groups = (tile_rows_ + kAssignWorkgroupSize - 1) / kAssignWorkgroupSize;
  THROW_CHECK_LE(groups, limits.maxComputeWorkGroupCount[0])
      << "A tile of " << tile_rows_ << " splats needs " << groups
      << " workgroups, beyond what the device dispatches in one call";
  LOG(INFO) << "  SOG clustering on " << context.properties().deviceName << ": " << rows
            << " splats in tiles of " << tile_rows_ << " (palette chunk " << chunk_ << ")";

  gpu_->batch = gpu::CommandBatch(context);
  const uint64_t tile_bytes = tile_rows_ * row_bytes;
  const uint64_t label_bytes = 4 * tile_rows_;
  const VkMemoryPropertyFlags local = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  const VkMemoryPropertyFlags host =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  const VkBufferUsageFlags storage_dst =
      VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  gpu_->rows = ClusteringBuffer(context, tile_bytes, storage_dst, local);
  gpu_->centroids = ClusteringBuffer(context, centroid_bytes, storage_dst, local);
  gpu_->norms = ClusteringBuffer(context, norm_bytes, storage_dst, local);
  gpu_->labels = ClusteringBuffer(
      context, label_bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
      local);
  // Holds either a tile of rows or the centroids with the norms right behind them, so the larger
  // of the two sizes is enough.
  const uint64_t upload_bytes = std::max(tile_bytes, centroid_bytes + norm_bytes);
  gpu_->upload = ClusteringBuffer(context, upload_bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, host);
  gpu_->readback = ClusteringBuffer(context, label_bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, host);
  norms_offset_ = centroid_bytes;

  const VkDescriptorType storage = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  gpu_->layout = gpu::DescriptorLayout(context, {storage, storage, storage, storage});
  gpu_->set = gpu::DescriptorSet(context, gpu_->layout);
  // This is the binding order the shader has to agree with, and the buffers must exist before they
  // are written into the set.
  gpu_->set.Write({gpu::Descriptor::Of(gpu_->rows), gpu::Descriptor::Of(gpu_->centroids),
                   gpu::Descriptor::Of(gpu_->norms), gpu::Descriptor::Of(gpu_->labels)});
  const auto shader = FindGpuShader("shaders/sog_assign.comp.spv");
  THROW_CHECK(shader.has_value());
  // The 8 bytes are the two 32-bit values AssignTile pushes. Dimensions and chunk are fixed for
  // the pipeline's life, while row count and palette size come with each dispatch.
  gpu_->pipeline = gpu::ComputePipeline(context, *shader, gpu_->layout, 8,
                                        {static_cast<uint32_t>(dims_), static_cast<uint32_t>(chunk_)});
}

// Defined here because unique_ptr needs the complete Gpu type to delete it.
SogPaletteClusterer::~SogPaletteClusterer() = default;

void SogPaletteClusterer::SetCentroids(const std::vector<float>& centroids,
                                       const std::vector<float>& norms) {
  THROW_CHECK_EQ(centroids.size(), k_ * dims_);
  THROW_CHECK_EQ(norms.size(), k_);
  const uint64_t centroid_bytes = k_ * dims_ * 4;
  std::memcpy(gpu_->upload.mapped(), centroids.data(), centroid_bytes);
  std::memcpy(gpu_->upload.mapped() + norms_offset_, norms.data(), 4 * k_);
  gpu::CommandBatch& batch = gpu_->batch;
  batch.Begin();
  batch.Copy(gpu_->upload, gpu_->centroids, centroid_bytes);
  // Reads from norms_offset_, the place where the norms were just put behind the centroids.
  batch.Copy(gpu_->upload, gpu_->norms, 4 * k_, norms_offset_);
  batch.Submit();
}

void SogPaletteClusterer::AssignTile(const float* data, uint64_t rows, uint32_t* labels) {
  THROW_CHECK_GT(rows, 0u);
  // The buffers are sized for tile_rows_ rows; more would run past their ends.
  THROW_CHECK_LE(rows, tile_rows_);
  const uint64_t count = rows;
  const uint64_t bytes = count * dims_ * 4;
  std::memcpy(gpu_->upload.mapped(), data, bytes);
  gpu::CommandBatch& batch = gpu_->batch;
  batch.Begin();
  batch.Copy(gpu_->upload, gpu_->rows, bytes);
  // The shader must not read the rows before the copy has finished writing them.
  batch.Barrier({VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                 VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT});
  // The last tile may be short, so the shader is told the real row count.
  const uint32_t push[2] = {static_cast<uint32_t>(count), static_cast<uint32_t>(k_)};
  // Partial groups round up: 300 rows dispatch 2 groups.
  batch.Dispatch(gpu_->pipeline, gpu_->set, push,
                 static_cast<uint32_t>((count + kAssignWorkgroupSize - 1) / kAssignWorkgroupSize),
                 1);
  // Likewise, the labels must be written before they are copied out.
  batch.Barrier({VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                 VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT});
  batch.Copy(gpu_->labels, gpu_->readback, 4 * count);
  batch.Submit();
  // Submit has waited for the queue and the memory is host coherent, so the labels can be read
  // directly.
  std::memcpy(labels, gpu_->readback.mapped(), 4 * count);
}

}  // namespace sfmkit::mvs
