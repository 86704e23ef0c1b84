// The rasterisation pass of the photometric mesh refinement, the one
// graphics pass of the module: it draws the mesh from a view into three
// attachments (face vertex indices, barycentric weights of the first two
// corners and clip depth), through a render pass and a graphics pipeline of
// its own, on the device context the compute passes use.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <volk.h>

#include "sfmkit/gpu/descriptor_layout.h"
#include "sfmkit/gpu/descriptor_set.h"
#include "sfmkit/gpu/handle.h"
#include "sfmkit/gpu/shader_module.h"

namespace sfmkit::gpu {
class Buffer;
class CommandBatch;
class Context;
class Image;
}  // namespace sfmkit::gpu

namespace sfmkit::mvs {

// One of the refinement shaders by its lookup name
// ("shaders/refine_zncc.comp.spv"); throws "Missing embedded refine shader: "
// for any other name.
gpu::Shader RefineShader(const std::string& name);

// Throws unless the physical device offers fragment-shader barycentrics.
void RequireFragmentBarycentrics(VkPhysicalDevice physical);

class RefineRasterPass {
 public:
  // The render pass and pipeline from the two embedded rasterisation shaders.
  explicit RefineRasterPass(const gpu::Context& context);
  ~RefineRasterPass();
  RefineRasterPass(const RefineRasterPass&) = delete;
  RefineRasterPass& operator=(const RefineRasterPass&) = delete;

  // The mesh the vertex shader reads (positions and faces).
  void BindMesh(const gpu::Buffer& positions, const gpu::Buffer& faces);
  // The framebuffer of a slot over its three attachments.
  void MakeFramebuffer(int slot, const gpu::Image& face_vertices, const gpu::Image& barycentric,
                       const gpu::Image& depth, uint32_t width, uint32_t height);
  void ReleaseFramebuffers();
  // Records the drawing of `num_faces` faces with the view's matrix `mvp`
  // into the slot, over a width x height part of the slot's area.
  void Record(gpu::CommandBatch& batch, int slot, const float* mvp, int width, int height,
              uint32_t num_faces) const;

 private:
  void Release();
  VkDevice device_ = VK_NULL_HANDLE;
  gpu::DescriptorLayout set_layout_;
  gpu::DescriptorSet set_;
  gpu::Handle<VkRenderPass> render_pass_;
  gpu::Handle<VkPipelineLayout> layout_;
  gpu::Handle<VkPipeline> pipeline_;
  std::array<VkFramebuffer, 2> framebuffers_{};
  std::array<VkExtent2D, 2> extents_{};
};

}  // namespace sfmkit::mvs
