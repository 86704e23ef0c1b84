#include "sfmkit/mvs/sog_palette_clusterer.h"

#include <algorithm>
#include <cstring>

#include "gpu_sift/gpuenv.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/vulkan.h"
#include "sfmkit_mvs_shaders.h"

namespace sfmkit::mvs {
namespace {

bool EnsureVulkanInstance() { return LoadVulkanApi(); }

// A global memory barrier from one stage and access to another.
void GlobalBarrier(VkCommandBuffer cmd, VkPipelineStageFlags src_stage, VkAccessFlags src_access,
                   VkPipelineStageFlags dst_stage, VkAccessFlags dst_access) {
  VkMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  barrier.srcAccessMask = src_access;
  barrier.dstAccessMask = dst_access;
  vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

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

uint64_t SogTileRows(uint64_t dims, uint64_t k, uint64_t rows, uint64_t max_tile_bytes,
                     uint64_t max_storage_buffer_range, uint64_t largest_device_local_heap) {
  const uint64_t row_bytes = 4 * dims;
  const uint64_t centroid_bytes = row_bytes * k;
  const uint64_t norm_bytes = 4 * k;
  uint64_t tile = std::min({max_tile_bytes / row_bytes, rows, max_storage_buffer_range / row_bytes,
                            max_storage_buffer_range / 4});
  if (largest_device_local_heap > 0) {
    const double budget = 0.5 * static_cast<double>(largest_device_local_heap) -
                          static_cast<double>(centroid_bytes) - static_cast<double>(norm_bytes);
    const double cost = 2.0 * static_cast<double>(row_bytes) + 4.0;
    if (budget > cost) tile = std::min(tile, static_cast<uint64_t>(budget / cost));
  }
  if (tile > kAssignWorkgroupSize) tile -= tile % kAssignWorkgroupSize;
  tile = std::max<uint64_t>(tile, 1);
  return std::min(tile, rows);
}

SogPaletteClusterer::SogPaletteClusterer(int32_t gpu_index, uint64_t dims, uint64_t k,
                                         uint64_t rows, uint64_t max_tile_bytes)
    : dims_(dims), k_(k) {
  THROW_CHECK_GT(dims, 0u);
  THROW_CHECK_LE(dims, kMaxDims)
      << "The assignment shader holds a splat's coefficients in a " << kMaxDims
      << "-slot array; clustering " << dims
      << " dimensions needs MAX_DIMS raised in sog_assign.comp";
  RequireVulkanInstance();
  if (gpu_index < 0) gpu_index = SelectDiscreteGpus(false, "SOG clustering").front();

  gpuenv_Context_Config config;
  config.extension_count = 0;
  config.general_queue_count = 1;
  config.async_compute_queue_count = 0;
  config.async_transfer_queue_count = 0;
  config.target_device_idx = gpu_index;
  if (!gpuenv_createDevice(&context_, config)) {
    THROW_ERROR() << "Failed to create a Vulkan device for SOG clustering "
                  << "(gpu_index " << gpu_index << ")";
  }
  device_ = context_->device;
  queue_ = context_->general_queues.front();
  const VkPhysicalDeviceLimits& limits = context_->properties.limits;

  const auto shared_bytes = [this](int32_t chunk) { return SogSharedBytes(dims_, chunk); };
  while (shared_bytes(chunk_) > limits.maxComputeSharedMemorySize && chunk_ > 1) chunk_ /= 2;
  THROW_CHECK_LE(shared_bytes(chunk_), limits.maxComputeSharedMemorySize)
      << "The device cannot hold even one palette entry in shared memory";
  const uint64_t row_bytes = 4 * dims_;
  const uint64_t centroid_bytes = row_bytes * k_;
  const uint64_t norm_bytes = 4 * k_;
  THROW_CHECK_LE(centroid_bytes, limits.maxStorageBufferRange)
      << "A " << k_ << "-entry palette of " << dims_
      << " dimensions exceeds the device's maximum storage buffer range";
  tile_rows_ = SogTileRows(dims_, k_, rows, max_tile_bytes, limits.maxStorageBufferRange,
                           LargestDeviceLocalHeap(context_->memory_properties));
  const uint64_t groups = (tile_rows_ + kAssignWorkgroupSize - 1) / kAssignWorkgroupSize;
  THROW_CHECK_LE(groups, limits.maxComputeWorkGroupCount[0])
      << "A tile of " << tile_rows_ << " splats needs " << groups
      << " workgroups, beyond what the device dispatches in one call";
  LOG(INFO) << "  SOG clustering on " << context_->properties.deviceName << ": " << rows
            << " splats in tiles of " << tile_rows_ << " (palette chunk " << chunk_ << ")";

  VkCommandPoolCreateInfo pool_ci{};
  pool_ci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  pool_ci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool_ci.queueFamilyIndex = context_->general_family;
  THROW_CHECK_EQ(vkCreateCommandPool(device_, &pool_ci, nullptr, &cmd_pool_), VK_SUCCESS);
  VkCommandBufferAllocateInfo cmd_ai{};
  cmd_ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  cmd_ai.commandPool = cmd_pool_;
  cmd_ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cmd_ai.commandBufferCount = 1;
  THROW_CHECK_EQ(vkAllocateCommandBuffers(device_, &cmd_ai, &cmd_buf_), VK_SUCCESS);

  const uint64_t tile_bytes = tile_rows_ * row_bytes;
  const uint64_t label_bytes = 4 * tile_rows_;
  const VkMemoryPropertyFlags local = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  const VkMemoryPropertyFlags host =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  const VkBufferUsageFlags storage_dst =
      VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  CreateBuffer(tile_bytes, storage_dst, local, &rows_buffer_);
  CreateBuffer(centroid_bytes, storage_dst, local, &centroids_buffer_);
  CreateBuffer(norm_bytes, storage_dst, local, &norms_buffer_);
  CreateBuffer(label_bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
               local, &labels_buffer_);
  const uint64_t upload_bytes = std::max(tile_bytes, centroid_bytes + norm_bytes);
  CreateBuffer(upload_bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, host, &upload_buffer_);
  CreateBuffer(label_bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, host, &readback_buffer_);
  Map(upload_buffer_, upload_bytes, &upload_mapped_);
  Map(readback_buffer_, label_bytes, &readback_mapped_);
  norms_offset_ = centroid_bytes;

  VkDescriptorSetLayoutBinding bindings[4]{};
  for (uint32_t b = 0; b < 4; ++b) {
    bindings[b].binding = b;
    bindings[b].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    bindings[b].descriptorCount = 1;
    bindings[b].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
  }
  VkDescriptorSetLayoutCreateInfo ds_layout_ci{};
  ds_layout_ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  ds_layout_ci.bindingCount = 4;
  ds_layout_ci.pBindings = bindings;
  THROW_CHECK_EQ(vkCreateDescriptorSetLayout(device_, &ds_layout_ci, nullptr, &ds_layout_),
                 VK_SUCCESS);
  VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 4};
  VkDescriptorPoolCreateInfo desc_pool_ci{};
  desc_pool_ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  desc_pool_ci.maxSets = 1;
  desc_pool_ci.poolSizeCount = 1;
  desc_pool_ci.pPoolSizes = &pool_size;
  THROW_CHECK_EQ(vkCreateDescriptorPool(device_, &desc_pool_ci, nullptr, &desc_pool_), VK_SUCCESS);
  VkDescriptorSetAllocateInfo ds_ai{};
  ds_ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  ds_ai.descriptorPool = desc_pool_;
  ds_ai.descriptorSetCount = 1;
  ds_ai.pSetLayouts = &ds_layout_;
  THROW_CHECK_EQ(vkAllocateDescriptorSets(device_, &ds_ai, &ds_), VK_SUCCESS);
  const VkDescriptorBufferInfo infos[4] = {{rows_buffer_, 0, tile_bytes},
                                           {centroids_buffer_, 0, centroid_bytes},
                                           {norms_buffer_, 0, norm_bytes},
                                           {labels_buffer_, 0, label_bytes}};
  VkWriteDescriptorSet writes[4]{};
  for (uint32_t b = 0; b < 4; ++b) {
    writes[b].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[b].dstSet = ds_;
    writes[b].dstBinding = b;
    writes[b].descriptorCount = 1;
    writes[b].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[b].pBufferInfo = &infos[b];
  }
  vkUpdateDescriptorSets(device_, 4, writes, 0, nullptr);

  const auto code = sog_shaders::FindShader("sog_assign");
  THROW_CHECK(code.has_value());
  VkShaderModuleCreateInfo module_ci{};
  module_ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  module_ci.codeSize = code->size() * sizeof(uint32_t);
  module_ci.pCode = code->data();
  THROW_CHECK_EQ(vkCreateShaderModule(device_, &module_ci, nullptr, &shader_), VK_SUCCESS);
  VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, 8};
  VkPipelineLayoutCreateInfo layout_ci{};
  layout_ci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout_ci.setLayoutCount = 1;
  layout_ci.pSetLayouts = &ds_layout_;
  layout_ci.pushConstantRangeCount = 1;
  layout_ci.pPushConstantRanges = &push;
  THROW_CHECK_EQ(vkCreatePipelineLayout(device_, &layout_ci, nullptr, &pipeline_layout_),
                 VK_SUCCESS);
  const uint32_t spec_values[2] = {static_cast<uint32_t>(dims_), static_cast<uint32_t>(chunk_)};
  const VkSpecializationMapEntry spec_entries[2] = {{0, 0, 4}, {1, 4, 4}};
  VkSpecializationInfo spec_info{2, spec_entries, sizeof(spec_values), spec_values};
  VkComputePipelineCreateInfo pipe_ci{};
  pipe_ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  pipe_ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  pipe_ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  pipe_ci.stage.module = shader_;
  pipe_ci.stage.pName = "main";
  pipe_ci.stage.pSpecializationInfo = &spec_info;
  pipe_ci.layout = pipeline_layout_;
  THROW_CHECK_EQ(vkCreateComputePipelines(
                  device_, nullptr, 1, &pipe_ci, nullptr, &pipeline_), VK_SUCCESS);
}

SogPaletteClusterer::~SogPaletteClusterer() {
  if (device_ == VK_NULL_HANDLE) {
    if (context_ != nullptr) gpuenv_destroyDevice(&context_);
    return;
  }
  vkDeviceWaitIdle(device_);
  if (pipeline_ != VK_NULL_HANDLE) vkDestroyPipeline(device_, pipeline_, nullptr);
  if (pipeline_layout_ != VK_NULL_HANDLE) {
    vkDestroyPipelineLayout(device_, pipeline_layout_, nullptr);
  }
  if (shader_ != VK_NULL_HANDLE) vkDestroyShaderModule(device_, shader_, nullptr);
  if (desc_pool_ != VK_NULL_HANDLE) vkDestroyDescriptorPool(device_, desc_pool_, nullptr);
  if (ds_layout_ != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(device_, ds_layout_, nullptr);
  for (const auto& [buffer, memory] : buffer_memory_) {
    if ((buffer == upload_buffer_ && upload_mapped_ != nullptr) ||
        (buffer == readback_buffer_ && readback_mapped_ != nullptr)) {
      vkUnmapMemory(device_, memory);
    }
  }
  for (VkBuffer buffer : {rows_buffer_, centroids_buffer_, norms_buffer_, labels_buffer_,
                          upload_buffer_, readback_buffer_}) {
    if (buffer != VK_NULL_HANDLE) vkDestroyBuffer(device_, buffer, nullptr);
  }
  for (const auto& entry : buffer_memory_) vkFreeMemory(device_, entry.second, nullptr);
  if (cmd_pool_ != VK_NULL_HANDLE) vkDestroyCommandPool(device_, cmd_pool_, nullptr);
  gpuenv_destroyDevice(&context_);
}

void SogPaletteClusterer::CreateBuffer(VkDeviceSize size, VkBufferUsageFlags usage,
                                       VkMemoryPropertyFlags flags, VkBuffer* buffer) {
  VkBufferCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  ci.size = size;
  ci.usage = usage;
  ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  THROW_CHECK_EQ(vkCreateBuffer(device_, &ci, nullptr, buffer), VK_SUCCESS)
      << "Failed to create a " << size << " byte Vulkan buffer for SOG " << "clustering";
  VkMemoryRequirements requirements;
  vkGetBufferMemoryRequirements(device_, *buffer, &requirements);
  VkPhysicalDeviceMemoryProperties memory_properties;
  vkGetPhysicalDeviceMemoryProperties(context_->physical_device, &memory_properties);
  const int type = gpuenv_findMemoryType(memory_properties, requirements.memoryTypeBits, flags);
  if (type < 0) THROW_ERROR() << "No Vulkan memory type satisfies the SOG clustering requirements";
  VkMemoryAllocateInfo alloc_info{};
  alloc_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  alloc_info.allocationSize = requirements.size;
  alloc_info.memoryTypeIndex = static_cast<uint32_t>(type);
  VkDeviceMemory memory = VK_NULL_HANDLE;
  THROW_CHECK_EQ(vkAllocateMemory(device_, &alloc_info, nullptr, &memory), VK_SUCCESS)
      << "Out of Vulkan memory allocating " << requirements.size
      << " bytes for SOG clustering; lower --max_tile_mb";
  buffer_memory_.emplace_back(*buffer, memory);
  THROW_CHECK_EQ(vkBindBufferMemory(device_, *buffer, memory, 0), VK_SUCCESS);
}

void SogPaletteClusterer::Map(VkBuffer buffer, VkDeviceSize size, void** mapped) {
  for (const auto& [owner, memory] : buffer_memory_) {
    if (owner != buffer) continue;
    THROW_CHECK_EQ(vkMapMemory(device_, memory, 0, size, 0, mapped), VK_SUCCESS);
    return;
  }
}

void SogPaletteClusterer::BeginCommands() {
  vkResetCommandBuffer(cmd_buf_, 0);
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cmd_buf_, &begin);
}

void SogPaletteClusterer::SubmitAndWait() {
  vkEndCommandBuffer(cmd_buf_);
  VkSubmitInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cmd_buf_;
  THROW_CHECK_EQ(vkQueueSubmit(queue_, 1, &si, nullptr), VK_SUCCESS);
  THROW_CHECK_EQ(vkQueueWaitIdle(queue_), VK_SUCCESS);
}

void SogPaletteClusterer::SetCentroids(const std::vector<float>& centroids,
                                       const std::vector<float>& norms) {
  THROW_CHECK_EQ(centroids.size(), k_ * dims_);
  THROW_CHECK_EQ(norms.size(), k_);
  const uint64_t centroid_bytes = k_ * dims_ * 4;
  std::memcpy(upload_mapped_, centroids.data(), centroid_bytes);
  std::memcpy(static_cast<char*>(upload_mapped_) + norms_offset_, norms.data(), 4 * k_);
  BeginCommands();
  const VkBufferCopy centroid_copy{0, 0, centroid_bytes};
  vkCmdCopyBuffer(cmd_buf_, upload_buffer_, centroids_buffer_, 1, &centroid_copy);
  const VkBufferCopy norm_copy{norms_offset_, 0, 4 * k_};
  vkCmdCopyBuffer(cmd_buf_, upload_buffer_, norms_buffer_, 1, &norm_copy);
  SubmitAndWait();
}

void SogPaletteClusterer::AssignTile(const float* data, uint64_t rows, uint32_t* labels) {
  THROW_CHECK_GT(rows, 0u);
  THROW_CHECK_LE(rows, tile_rows_);
  const uint64_t count = rows;
  const uint64_t bytes = count * dims_ * 4;
  std::memcpy(upload_mapped_, data, bytes);
  BeginCommands();
  const VkBufferCopy row_copy{0, 0, bytes};
  vkCmdCopyBuffer(cmd_buf_, upload_buffer_, rows_buffer_, 1, &row_copy);
  GlobalBarrier(cmd_buf_, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT);
  vkCmdBindPipeline(cmd_buf_, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_);
  vkCmdBindDescriptorSets(cmd_buf_, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout_, 0, 1, &ds_,
                          0, nullptr);
  const uint32_t push[2] = {static_cast<uint32_t>(count), static_cast<uint32_t>(k_)};
  vkCmdPushConstants(cmd_buf_, pipeline_layout_, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(push),
                     push);
  vkCmdDispatch(cmd_buf_,
                static_cast<uint32_t>((count + kAssignWorkgroupSize - 1) / kAssignWorkgroupSize),
                1, 1);
  GlobalBarrier(cmd_buf_, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
  const VkBufferCopy label_copy{0, 0, 4 * count};
  vkCmdCopyBuffer(cmd_buf_, labels_buffer_, readback_buffer_, 1, &label_copy);
  SubmitAndWait();
  std::memcpy(labels, readback_mapped_, 4 * count);
}

}  // namespace sfmkit::mvs
