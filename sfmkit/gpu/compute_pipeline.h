// A compute pipeline with its pipeline layout: one descriptor set of a
// given layout, a push-constant block of `push_bytes` and the shader's
// specialisation constants 0, 1, ... set to `constants` (32-bit words).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <volk.h>

#include "sfmkit/gpu/handle.h"

namespace sfmkit::gpu {

class Context;
class DescriptorLayout;
struct Shader;

// The push-constant room every Vulkan device offers.
inline constexpr uint32_t kMaxPushConstantBytes = 128;

class ComputePipeline {
 public:
  ComputePipeline() = default;
  ComputePipeline(const Context& context, const Shader& shader, const DescriptorLayout& layout,
                  uint32_t push_bytes, const std::vector<uint32_t>& constants = {});
  ~ComputePipeline();
  ComputePipeline(ComputePipeline&&) = default;
  ComputePipeline& operator=(ComputePipeline&&) = default;

  VkPipeline handle() const { return pipeline_; }
  VkPipelineLayout layout() const { return layout_; }
  uint32_t push_bytes() const { return push_bytes_; }
  // The shader it was made from.
  const std::string& shader_name() const { return shader_name_; }
  explicit operator bool() const { return pipeline_ != VK_NULL_HANDLE; }
  void Reset();

 private:
  Handle<VkDevice> device_;
  Handle<VkPipelineLayout> layout_;
  Handle<VkPipeline> pipeline_;
  uint32_t push_bytes_ = 0;
  std::string shader_name_;
};

}  // namespace sfmkit::gpu
