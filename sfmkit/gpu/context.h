// The device context of the engine's GPU steps: one logical device on one
// physical device of the shared instance, with one general-purpose
// (graphics and compute) queue. Devices are chosen and created by the GPU
// feature library's device creation, so every engine step draws from the
// same device list: an index opens that device of the enumeration, -1 the
// best-scoring one.
//
// Every object of the layer (buffers, images, samplers, shader modules,
// descriptor layouts and sets, pipelines, command batches) is made on a
// context and must go before it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <volk.h>

struct gpuenv_Device;

namespace sfmkit::gpu {

struct ContextOptions {
  // Index into the driver's enumeration; -1 chooses by score.
  int32_t device_index = -1;
  // Device extensions the step needs.
  std::vector<const char*> extensions;
  // Further feature records to enable (a pNext chain), or null.
  void* features = nullptr;
};

class Context {
 public:
  // The context, or null when the device cannot be chosen or created (the
  // reason is logged); throws when there is no Vulkan instance.
  static std::unique_ptr<Context> Open(const ContextOptions& options);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  VkDevice device() const;
  VkPhysicalDevice physical_device() const;
  const VkPhysicalDeviceProperties& properties() const;
  const VkPhysicalDeviceMemoryProperties& memory_properties() const;
  VkQueue queue() const { return queue_; }
  uint32_t queue_family() const;

  // The first memory type allowed by `type_bits` whose flags hold
  // `required | preferred`, else one that holds `required`; throws when
  // there is none.
  uint32_t MemoryType(uint32_t type_bits, VkMemoryPropertyFlags required,
                      VkMemoryPropertyFlags preferred = 0) const;
  // A memory block for `requirements` of such a type (see MemoryType).
  VkDeviceMemory Allocate(const VkMemoryRequirements& requirements,
                          VkMemoryPropertyFlags required,
                          VkMemoryPropertyFlags preferred = 0) const;
  // Waits until the device has finished all work.
  void WaitIdle() const;

 private:
  explicit Context(gpuenv_Device* device);
  gpuenv_Device* device_ = nullptr;
  VkQueue queue_ = VK_NULL_HANDLE;
};

}  // namespace sfmkit::gpu
