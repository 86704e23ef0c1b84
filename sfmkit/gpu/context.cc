/*
 * Opens one logical device with a single general queue and answers the queries other objects need
 * to allocate and submit on it. Open fills the device configuration, has gpuenv create the device
 * and wraps it in a Context, which then owns it until the destructor. Allocate picks its memory
 * type through MemoryType and hands the block to the caller, keeping no record of it.
 */
#include "sfmkit/gpu/context.h"

#include "gpu_sift/gpuenv.h"
#include "sfmkit/gpu/check.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/vulkan.h"

namespace sfmkit::gpu {

std::unique_ptr<Context> Context::Open(const ContextOptions& options) {
  THROW_CHECK(LoadVulkanApi()) << "Failed to create a Vulkan instance";
  gpuenv_Context_Config config;
  config.extension_count = static_cast<uint32_t>(options.extensions.size());
  config.extension_names = options.extensions.empty() ? nullptr : options.extensions.data();
  // The constructor takes the front of the general queue list, so at least one such queue must be
  // requested.
  config.general_queue_count = 1;
  config.async_compute_queue_count = 0;
  config.async_transfer_queue_count = 0;
  config.target_device_idx = options.device_index;
  config.features_next = options.features;
  gpuenv_Device* device = nullptr;
  // An unusable device gives null rather than an exception, so callers must test the result before
  // using it.
  if (!gpuenv_createDevice(&device, config)) return nullptr;
  return std::unique_ptr<Context>(new Context(device));
}

Context::Context(gpuenv_Device* device)
    : device_(device), queue_(device->general_queues.front()) {}

Context::~Context() {
  // Pending work must end before the device is destroyed. The result is not passed to VkCheck,
  // since throwing from a destructor would end the program.
  if (device_->device != VK_NULL_HANDLE) vkDeviceWaitIdle(device_->device);
  gpuenv_destroyDevice(&device_);
}

VkDevice Context::device() const { return device_->device; }
VkPhysicalDevice Context::physical_device() const { return device_->physical_device; }
const VkPhysicalDeviceProperties& Context::properties() const { return device_->properties; }
const VkPhysicalDeviceMemoryProperties& Context::memory_properties() const {
  return device_->memory_properties;
}
uint32_t Context::queue_family() const { return device_->general_family; }

uint32_t Context::MemoryType(uint32_t type_bits, VkMemoryPropertyFlags required,
                             VkMemoryPropertyFlags preferred) const {
  int type = -1;
  if (preferred != 0) {
    type = gpuenv_findMemoryType(device_->memory_properties, type_bits, required | preferred);
  }
  // Runs when nothing was preferred or no type has both sets of flags, so `preferred` can never
  // make the search fail.
  if (type < 0) type = gpuenv_findMemoryType(device_->memory_properties, type_bits, required);
  if (type < 0) THROW_ERROR() << "Failed to find suitable memory type";
  return static_cast<uint32_t>(type);
}

VkDeviceMemory Context::Allocate(const VkMemoryRequirements& requirements,
                                 VkMemoryPropertyFlags required,
                                 VkMemoryPropertyFlags preferred) const {
  VkMemoryAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  alloc.allocationSize = requirements.size;
  alloc.memoryTypeIndex = MemoryType(requirements.memoryTypeBits, required, preferred);
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkCheck(vkAllocateMemory(device_->device, &alloc, nullptr, &memory), "vkAllocateMemory");
  return memory;
}

void Context::WaitIdle() const { VkCheck(vkDeviceWaitIdle(device_->device), "vkDeviceWaitIdle"); }

}  // namespace sfmkit::gpu
