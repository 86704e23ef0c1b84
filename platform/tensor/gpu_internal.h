// Vulkan objects behind Device and Tensor; used only inside this library.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <tuple>

#include <volk.h>

#include "platform/random/random.h"
#include "platform/tensor/device.h"
#include "platform/tensor/tensor.h"

namespace platform::tensor {

// The instance and logical device; outlives every buffer made on it.
struct VulkanContext {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t queue_family = 0;
  VkPhysicalDeviceMemoryProperties memory{};
  VkPhysicalDeviceProperties physical_properties{};

  ~VulkanContext();
  // A memory type allowed by `type_bits` with all of `wanted`, preferring one
  // that also has `preferred`.
  uint32_t FindMemoryType(uint32_t type_bits, VkMemoryPropertyFlags wanted,
                          VkMemoryPropertyFlags preferred) const;
};

// One device allocation. Destroyed when its last holder lets go; queued work
// holds it until that work has run.
class Buffer {
 public:
  // kStorage: device memory kernels reach by address; kTable: host-written
  // storage binding (the launches' tensor tables).
  enum class Use { kStorage, kStaging, kUniform, kTable };
  Buffer(std::shared_ptr<VulkanContext> context, uint64_t bytes, Use use);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  VkBuffer handle() const { return buffer_; }
  // Logical size; the allocation holds at least 4 bytes.
  uint64_t bytes() const { return bytes_; }
  // Host mapping of staging and uniform buffers.
  std::byte* mapped() const { return mapped_; }
  // Device address of the first byte (storage buffers only).
  VkDeviceAddress address() const { return address_; }

 private:
  std::shared_ptr<VulkanContext> context_;
  VkBuffer buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  uint64_t bytes_ = 0;
  std::byte* mapped_ = nullptr;
  VkDeviceAddress address_ = 0;
};

class Device::Impl {
 public:
  Impl(std::shared_ptr<VulkanContext> context, DeviceProperties properties,
       std::filesystem::path cache_path);
  ~Impl();

  const DeviceProperties& properties() const { return properties_; }
  const std::shared_ptr<VulkanContext>& context() const { return context_; }

  std::shared_ptr<Buffer> CreateBuffer(uint64_t bytes);
  void QueueFill(const std::shared_ptr<Buffer>& buffer, uint32_t word);
  void QueueUpload(const std::shared_ptr<Buffer>& buffer, std::span<const std::byte> data);
  void Queue(const Device& self, const Launch& launch);
  // Copies the byte ranges [offset, offset + bytes) of the buffers to the host
  // after all queued work; one transfer for all of them.
  struct ReadRange {
    std::shared_ptr<Buffer> buffer;
    uint64_t offset = 0;
    uint64_t bytes = 0;
  };
  std::vector<std::vector<uint32_t>> Read(const std::vector<ReadRange>& ranges);

  void Flush();
  void Sync();
  // Waits for the work already handed to the GPU; reports failures in the
  // log rather than throwing.
  void WaitSubmitted() noexcept;
  marrel::Result<std::filesystem::path> SaveKernelCache();
  const std::filesystem::path& cache_path() const { return cache_path_; }
  size_t compiled_kernel_count();
  void SetLaunchObserver(std::function<void(const LaunchRecord&)> observer);
  void Seed(uint64_t seed);
  uint64_t NextRandom();

 private:
  struct Batch {
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    uint32_t sets_used = 0;
    // One tensor table slot per descriptor set.
    std::shared_ptr<Buffer> tables;
    std::vector<std::shared_ptr<Buffer>> holds;
    // Holds the first run of a pipeline on this device.
    bool first_runs = false;
  };
  struct Pipeline {
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    bool queued = false;
  };
  using PipelineKey = std::tuple<std::string, std::array<uint32_t, 3>, std::vector<uint32_t>>;

  // All below run with mutex_ held.
  Batch& Recording();
  void Barrier(VkCommandBuffer cmd);
  void SubmitLocked();
  void RetireLocked(bool wait_all);
  Pipeline& PipelineFor(const Launch& launch);
  marrel::Result<std::filesystem::path> SaveKernelCacheLocked();

  std::shared_ptr<VulkanContext> context_;
  DeviceProperties properties_;
  std::filesystem::path cache_path_;
  std::mutex mutex_;
  VkCommandPool command_pool_ = VK_NULL_HANDLE;
  VkPipelineCache pipeline_cache_ = VK_NULL_HANDLE;
  bool cache_dirty_ = false;
  std::optional<Batch> recording_;
  std::deque<Batch> in_flight_;
  std::vector<Batch> spare_;
  std::map<PipelineKey, Pipeline> pipelines_;
  std::function<void(const LaunchRecord&)> observer_;
  // Seeded from the system's entropy until `Seed` is called.
  platform::random::ChaCha12Rng rng_;
};

}  // namespace platform::tensor
