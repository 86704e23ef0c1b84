// A command batch: one command pool with one primary command buffer on the
// context's queue. Begin starts recording (dropping whatever was recorded
// and not submitted, e.g. after a failure); the recording calls add commands; Submit hands the commands to
// the queue and waits until they have run, so nothing is in flight when it
// returns. Recording calls outside Begin ... Submit are internal faults.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <volk.h>

#include "sfmkit/gpu/handle.h"

namespace sfmkit::gpu {

class Buffer;
class ComputePipeline;
class Context;
class DescriptorSet;
class Image;

// What a barrier orders: the stages and accesses before it and after it,
// and for an image its layout change.
struct BarrierScope {
  VkPipelineStageFlags src_stages = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
  VkAccessFlags src_access = VK_ACCESS_MEMORY_WRITE_BIT;
  VkPipelineStageFlags dst_stages = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
  VkAccessFlags dst_access = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
};

class CommandBatch {
 public:
  CommandBatch() = default;
  explicit CommandBatch(const Context& context);
  ~CommandBatch();
  CommandBatch(CommandBatch&&) = default;
  CommandBatch& operator=(CommandBatch&&) = default;

  void Begin();
  void Submit();
  bool recording() const { return recording_; }
  // The command buffer, for the few commands the layer does not wrap.
  VkCommandBuffer handle() const { return command_buffer_; }

  // Binds the pipeline and its set, pushes `push` (the start of the
  // pipeline's push-constant block, at most its size) and dispatches x * y * z
  // workgroups.
  void Dispatch(const ComputePipeline& pipeline, const DescriptorSet& set,
                std::span<const std::byte> push, uint32_t x, uint32_t y, uint32_t z = 1);
  template <typename Push>
  void Dispatch(const ComputePipeline& pipeline, const DescriptorSet& set, const Push& push,
                uint32_t x, uint32_t y, uint32_t z = 1) {
    const std::span<const std::byte> bytes = std::as_bytes(std::span<const Push>(&push, 1));
    Dispatch(pipeline, set, bytes, x, y, z);
  }
  // A memory barrier; with `image`, also its layout change from `from` to
  // `to` over all its levels and layers.
  void Barrier(const BarrierScope& scope, const Image* image = nullptr,
               VkImageLayout from = VK_IMAGE_LAYOUT_UNDEFINED,
               VkImageLayout to = VK_IMAGE_LAYOUT_UNDEFINED);
  void Copy(const Buffer& from, const Buffer& to, uint64_t bytes, uint64_t from_offset = 0,
            uint64_t to_offset = 0);
  // Writes the 32-bit `word` over the first `bytes` (at least 4) of `buffer`.
  void Fill(const Buffer& buffer, uint64_t bytes, uint32_t word);
  // Buffer regions into an image in the transfer-destination layout, and
  // an image in `layout` into a buffer.
  void CopyToImage(const Buffer& from, const Image& to,
                   const std::vector<VkBufferImageCopy>& regions);
  void CopyFromImage(const Image& from, VkImageLayout layout, const Buffer& to,
                     const VkBufferImageCopy& region);

 private:
  void RequireRecording() const;
  Handle<VkDevice> device_;
  VkQueue queue_ = VK_NULL_HANDLE;
  Handle<VkCommandPool> pool_;
  VkCommandBuffer command_buffer_ = VK_NULL_HANDLE;
  bool recording_ = false;
};

}  // namespace sfmkit::gpu
