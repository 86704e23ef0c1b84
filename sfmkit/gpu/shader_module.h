// An embedded SPIR-V shader by name, and its Vulkan shader module.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <volk.h>

#include "sfmkit/gpu/handle.h"

namespace sfmkit::gpu {

class Context;

// A shader as a step's table of embedded shaders gives it.
struct Shader {
  std::string name;
  std::span<const uint32_t> code;
};

class ShaderModule {
 public:
  ShaderModule() = default;
  // Throws naming the shader when the driver refuses the code.
  ShaderModule(const Context& context, const Shader& shader);
  ~ShaderModule();
  ShaderModule(ShaderModule&&) = default;
  ShaderModule& operator=(ShaderModule&&) = default;

  VkShaderModule handle() const { return module_; }
  void Reset();

 private:
  Handle<VkDevice> device_;
  Handle<VkShaderModule> module_;
};

}  // namespace sfmkit::gpu
