/*
 * Records a complete SIFT detection into one command buffer and submits it repeatedly, recording
 * again only when something it depends on changes. SiftDetector_create builds the kernels,
 * pipelines, descriptor sets and synchronisation objects, then records for buffer 0;
 * SiftDetector_submit records anew if the target buffer differs or the caller forces it. The
 * detector's buffer field says which target the recording is for, and UINT32_MAX marks the
 * recording as unusable. When a second transfer queue exists, two small command buffers wrap the
 * detection to move the target buffer between queue families. SiftDetector_destroy also handles a
 * detector whose creation stopped halfway.
 */
#include "gpu_sift/sift_detector.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kTag = "SiftDetector";
// Shared by all detectors in the process, so the clamping message of SiftDetector_sourceWindow
// appears once; it is atomic because detectors may be used from different threads.
std::atomic<bool> g_window_warned{false};

// Stages that the optional timestamps close, in recording order.
constexpr const char* kStages[] = {"clear and copy input", "scale space", "difference of Gaussians",
                                   "extrema",              "orientation", "descriptors",
                                   "counts"};
// Stage i lies between timestamps i and i + 1, so seven stages need eight queries, which is why
// the pool and the reset use kStageCount + 1.
constexpr uint32_t kStageCount = sizeof(kStages) / sizeof(kStages[0]);

// Writes timestamp `index` when stage timing is on.
void Stamp(const SiftDetector* d, VkCommandBuffer cmd, uint32_t index) {
  // With timing off nothing is recorded, so the callers can stamp unconditionally.
  if (d->timing == VK_NULL_HANDLE) return;
  // A query must be reset before it is written again. Doing so in the command buffer, at stamp 0,
  // makes each resubmission of the same recording start fresh, and requires stamp 0 to come first.
  if (index == 0) vkCmdResetQueryPool(cmd, d->timing, 0, kStageCount + 1);
  // The bottom-of-pipe stage makes the timestamp wait until the commands recorded before it have
  // completed.
  vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, d->timing, index);
}

// Returns false so that an error path can log and leave in one statement.
bool Fail(const char* message) {
  GpuSiftLog(1, kTag, "%s", message);
  return false;
}

// Workgroups over an octave: ceil(W / 8) x ceil(H / 8).
uint32_t Groups(uint32_t pixels) {
  // Rounding up covers a partial last group: 641 pixels give 80.125 and thus 81 groups.
  return static_cast<uint32_t>(std::ceil(static_cast<float>(pixels) * 0.125f));
}

// An invocation of the blur shaders blurs this many consecutive pixels along
// the pass's direction (RUN in GaussianBlur.comp) on each of kBlurLines
// neighbouring lines (LINES), so a pass dispatches
// ceil(W / 8 / kBlurRun) x ceil(H / 8 / kBlurLines) workgroups horizontally
// and ceil(W / 8 / kBlurLines) x ceil(H / 8 / kBlurRun) vertically.
constexpr uint32_t kBlurRun = 16;
constexpr uint32_t kBlurLines = 2;

// An invocation of the keypoint extraction examines this many consecutive
// pixels on each of kExtractRows rows (RUN in ExtractKeypoints.comp):
// ceil(W / 8 / kExtractRun) x ceil(H / 8 / kExtractRows) workgroups.
constexpr uint32_t kExtractRun = 32;
constexpr uint32_t kExtractRows = 2;

// Workgroups of 8 invocations along a side of `pixels` pixels when each
// invocation covers `run` of them.
uint32_t RunGroups(uint32_t pixels, uint32_t run) { return (pixels + 8 * run - 1) / (8 * run); }

// Push constants of one blur pass. The fields are copied as raw bytes, so order and size have to
// agree with the block in the blur shaders.
struct BlurPush {
  uint32_t direction;
  uint32_t layer;
  uint32_t kernel_size;
  float kernel[kSiftMaxKernelSize];
};
// Twelve bytes of header and 20 floats of kernel make 92. SiftDetector_create passes the same
// number as a literal when it builds the pipeline, so both must change together.
static_assert(sizeof(BlurPush) == 92);

struct ExtractPush {
  // Is -1 for the first octave when the input is upsampled, hence the signed type.
  int32_t octave;
  float seed_sigma;
  // Already divided by the number of scales per octave, unlike the value in the config.
  float dog_threshold;
  float edge_threshold;
  float coord_offset;
};
static_assert(sizeof(ExtractPush) == 20);

// Push constants of the descriptor pass: thirteen 4-byte fields, 52 bytes in all. The size is
// repeated as a literal at pipeline creation.
struct DescriptorPush {
  uint32_t orientation_sense;
  float dsp_min_scale;
  float dsp_max_scale;
  uint32_t dsp_nb_scales;
  uint32_t nb_scales_per_octave;
  float seed_sigma;
  float clamp_ratio;
  int32_t pyramid_octave;
  // Pyramid octave behind sampler binding 0. WriteDescriptorSets binds the following octaves to
  // the next bindings, so this value and nb_source_octaves must come from the same window as the
  // descriptor sets.
  int32_t first_source_octave;
  int32_t nb_source_octaves;
  int32_t nb_octaves;
  int32_t upsampled;
  uint32_t root_normalization;
};
static_assert(sizeof(DescriptorPush) == 52);

// Creates the layout, the pool and set_count identical sets for one pass. On failure it returns at
// once and leaves what already exists in the pass, where DestroyPass will find it.
bool CreateSetObjects(VkDevice dev, const std::vector<VkDescriptorType>& bindings,
                      uint32_t set_count, SiftPass* pass, const char* name) {
  std::vector<VkDescriptorSetLayoutBinding> b(bindings.size());
  std::vector<VkDescriptorPoolSize> sizes;
  for (uint32_t i = 0; i < bindings.size(); ++i) {
    b[i] = {i, bindings[i], 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    // Pool sizes are summed per descriptor type. The descriptor pass, with eight samplers and one
    // buffer, ends up with two entries: 8 * set_count samplers and set_count buffers.
    auto it = std::find_if(sizes.begin(), sizes.end(),
                           [&](const VkDescriptorPoolSize& s) { return s.type == bindings[i]; });
    if (it == sizes.end()) sizes.push_back({bindings[i], set_count});
    else it->descriptorCount += set_count;
  }
  VkDescriptorSetLayoutCreateInfo layout{};
  layout.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  layout.bindingCount = static_cast<uint32_t>(b.size());
  layout.pBindings = b.data();
  if (vkCreateDescriptorSetLayout(dev, &layout, nullptr, &pass->set_layout) != VK_SUCCESS) {
    // The output handle is not to be relied on after a failed call, and DestroyPass decides by
    // comparing with null, so it is set explicitly.
    pass->set_layout = VK_NULL_HANDLE;
    GpuSiftLog(1, kTag, "Failed to create %s descriptor set layout", name);
    return false;
  }
  VkDescriptorPoolCreateInfo pool{};
  pool.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pool.maxSets = set_count;
  pool.poolSizeCount = static_cast<uint32_t>(sizes.size());
  pool.pPoolSizes = sizes.data();
  if (vkCreateDescriptorPool(dev, &pool, nullptr, &pass->pool) != VK_SUCCESS) {
    pass->pool = VK_NULL_HANDLE;
    GpuSiftLog(1, kTag, "Failed to create %s descriptor pool", name);
    return false;
  }
  // The allocation call takes one layout per set, so the same handle is repeated set_count times.
  std::vector<VkDescriptorSetLayout> layouts(set_count, pass->set_layout);
  VkDescriptorSetAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  alloc.descriptorPool = pass->pool;
  alloc.descriptorSetCount = set_count;
  alloc.pSetLayouts = layouts.data();
  pass->sets.assign(set_count, VK_NULL_HANDLE);
  if (vkAllocateDescriptorSets(dev, &alloc, pass->sets.data()) != VK_SUCCESS) {
    // Leaves no null sets behind that could be mistaken for usable ones.
    pass->sets.clear();
    GpuSiftLog(1, kTag, "Failed to allocate %s descriptor set", name);
    return false;
  }
  return true;
}

// Builds one compute pipeline from an embedded shader. The two messages tell a shader that could
// not be loaded from a pipeline that could not be created.
bool CreatePipeline(VkDevice dev, const char* path, VkDescriptorSetLayout layout,
                    uint32_t push_size, VkPipelineLayout* pipeline_layout, VkPipeline* pipeline,
                    const char* module_error, const char* pipeline_error) {
  VkShaderModule module = VK_NULL_HANDLE;
  if (!LoadEmbeddedShaderModule(dev, path, &module)) return Fail(module_error);
  const bool ok = CreateComputePipeline(dev, module, layout, push_size, pipeline_layout, pipeline);
  // The module is needed only while the pipeline is being created, so it is released on success
  // and failure alike.
  vkDestroyShaderModule(dev, module, nullptr);
  return ok || Fail(pipeline_error);
}

// Releases whatever part of the pass was created. The descriptor sets have no call of their own
// because destroying the pool frees them.
void DestroyPass(VkDevice dev, SiftPass* pass) {
  if (pass->pipeline != VK_NULL_HANDLE) vkDestroyPipeline(dev, pass->pipeline, nullptr);
  if (pass->pipeline_layout != VK_NULL_HANDLE)
    vkDestroyPipelineLayout(dev, pass->pipeline_layout, nullptr);
  if (pass->pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(dev, pass->pool, nullptr);
  if (pass->set_layout != VK_NULL_HANDLE)
    vkDestroyDescriptorSetLayout(dev, pass->set_layout, nullptr);
  *pass = SiftPass{};
}

// Collects descriptor updates and sends them to the driver in one call. Image and buffer infos sit
// in growing vectors, so a pending entry remembers an index instead of a pointer, which a later
// push_back could invalidate.
struct SetWriter {
  std::vector<VkDescriptorImageInfo> images;
  std::vector<VkDescriptorBufferInfo> buffers;
  struct Pending {
    VkDescriptorSet set;
    uint32_t binding;
    VkDescriptorType type;
    // Refers to buffers when the type is a storage buffer and to images otherwise.
    size_t index;
  };
  std::vector<Pending> pending;

  void Image(VkDescriptorSet set, uint32_t binding, VkDescriptorType type, VkSampler sampler,
             VkImageView view) {
    // GENERAL is declared for sampled and storage use alike, which matches RecordDetection, where
    // the input image is the one that leaves that layout, briefly, for the copy.
    images.push_back({sampler, view, VK_IMAGE_LAYOUT_GENERAL});
    pending.push_back({set, binding, type, images.size() - 1});
  }
  void Buffer(VkDescriptorSet set, uint32_t binding, VkBuffer buffer, VkDeviceSize offset,
              VkDeviceSize size) {
    buffers.push_back({buffer, offset, size});
    pending.push_back({set, binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buffers.size() - 1});
  }
  void Write(VkDevice dev) {
    std::vector<VkWriteDescriptorSet> writes;
    for (const Pending& p : pending) {
      VkWriteDescriptorSet w{};
      w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
      w.dstSet = p.set;
      w.dstBinding = p.binding;
      w.descriptorCount = 1;
      w.descriptorType = p.type;
      // By now the vectors no longer grow, so these addresses stay valid until the update call
      // below.
      if (p.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) w.pBufferInfo = &buffers[p.index];
      else w.pImageInfo = &images[p.index];
      writes.push_back(w);
    }
    if (!writes.empty())
      vkUpdateDescriptorSets(dev, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
  }
};

// True when the device's compute subgroups have basic and arithmetic
// operations, which the descriptor shader's private-bins form needs.
bool SubgroupSums(VkPhysicalDevice physical_device) {
  VkPhysicalDeviceSubgroupProperties subgroup{};
  subgroup.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES;
  VkPhysicalDeviceProperties2 properties{};
  properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  // The subgroup structure is filled in through the pNext chain of the general properties query.
  properties.pNext = &subgroup;
  vkGetPhysicalDeviceProperties2(physical_device, &properties);
  constexpr VkSubgroupFeatureFlags kNeeded =
      VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_ARITHMETIC_BIT;
  // Supporting an operation is not enough: the compute stage has to support subgroups, and both
  // needed bits have to be present.
  return (subgroup.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT) != 0 &&
         (subgroup.supportedOperations & kNeeded) == kNeeded;
}

// Used both for binding the source octaves and for filling DescriptorPush, so the shader's view of
// the window cannot drift from the bound images.
SiftSourceWindow WindowOf(const SiftDetector* d, uint32_t octave) {
  const gpusift_Config& c = d->config;
  return SiftDetector_sourceWindow(c.nb_scales_per_octave, c.use_domain_size_pooling != 0,
                                   c.dsp_min_scale, c.dsp_max_scale, c.dsp_nb_scales,
                                   static_cast<int>(octave),
                                   static_cast<int>(d->memory->nb_octaves));
}

// Points the sets of each active octave at the current images and at the target buffer's sections.
// It must run before recording, because updating a set that a recorded command buffer has bound
// makes that recording invalid.
void WriteDescriptorSets(SiftDetector* d) {
  SiftMemory* m = d->memory;
  // The blur sets form three blocks of M: horizontal passes at o, vertical passes at M + o,
  // downsampling at 2 * M + o. The stride is the maximum, not the current octave count, so
  // positions hold when nb_octaves changes. With M = 8, octave 2 uses sets 2, 10 and 18.
  const uint32_t M = m->max_octaves;
  const uint32_t n = m->nb_octaves;
  const SiftBufferLayout& layout = m->layouts[d->buffer];
  VkBuffer sift = m->sift_buffers[d->buffer];
  constexpr VkDescriptorType kSampled = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  constexpr VkDescriptorType kStorage = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
  // Pointers into the writer's arrays are taken only when it writes.
  SetWriter w;
  for (uint32_t o = 0; o < n; ++o) {
    const SiftOctave& oct = m->octaves[o];
    w.Image(d->blur.sets[o], 0, kSampled, d->sampler, oct.blurred.view);
    w.Image(d->blur.sets[o], 1, kStorage, VK_NULL_HANDLE, oct.blur_tmp.view);
    // The vertical pass is the mirror image of the horizontal one: it reads the temporary image
    // and writes back to the pyramid.
    w.Image(d->blur.sets[M + o], 0, kSampled, d->sampler, oct.blur_tmp.view);
    w.Image(d->blur.sets[M + o], 1, kStorage, VK_NULL_HANDLE, oct.blurred.view);
    // The last octave has no successor to be downsampled into, so its third set is left unwritten
    // and is never bound.
    if (o + 1 < n) {
      w.Image(d->blur.sets[2 * M + o], 0, kSampled, d->sampler, oct.blurred.view);
      w.Image(d->blur.sets[2 * M + o], 1, kStorage, VK_NULL_HANDLE, m->octaves[o + 1].blurred.view);
    }
    w.Image(d->dog.sets[o], 0, kStorage, VK_NULL_HANDLE, oct.blurred.view);
    w.Image(d->dog.sets[o], 1, kStorage, VK_NULL_HANDLE, oct.dog.view);
    w.Image(d->extraction.sets[o], 0, kStorage, VK_NULL_HANDLE, oct.dog.view);
    w.Buffer(d->extraction.sets[o], 1, sift, layout.offset[o], layout.section_size[o]);
    // Twelve bytes are one VkDispatchIndirectCommand, the x, y and z group counts. The shader sees
    // the arguments of its own octave alone.
    w.Buffer(d->extraction.sets[o], 2, m->indirect_orientation, m->dispatch_offset[o], 12);
    w.Image(d->orientation.sets[o], 0, kStorage, VK_NULL_HANDLE, oct.blurred.view);
    w.Buffer(d->orientation.sets[o], 1, sift, layout.offset[o], layout.section_size[o]);
    w.Buffer(d->orientation.sets[o], 2, m->indirect_descriptor, m->dispatch_offset[o], 12);
    const SiftSourceWindow win = WindowOf(d, o);
    for (int j = 0; j < static_cast<int>(kSiftMaxSourceOctaves); ++j) {
      // Each sampler binding gets a valid image even where the window is shorter. A window of
      // octaves 1 and 2 binds 1, 2 and then 1 six more times; the clamp keeps the index inside the
      // existing octaves.
      const int source = std::clamp(j < win.count ? win.first + j : win.first, 0,
                                    static_cast<int>(n) - 1);
      w.Image(d->descriptors.sets[o], static_cast<uint32_t>(j), kSampled, d->sampler,
              m->octaves[source].blurred.view);
    }
    w.Buffer(d->descriptors.sets[o], 8, sift, layout.offset[o], layout.section_size[o]);
  }
  w.Write(d->device->device);
}

// Section barriers and ownership hand-overs of the target buffer.
std::vector<gpuenv_BufferRange> Sections(const SiftDetector* d) {
  // Ranges are listed per octave from the current layout. The release and acquire halves of an
  // ownership transfer must name the same ranges, and taking both from here guarantees it.
  const SiftMemory* m = d->memory;
  const SiftBufferLayout& l = m->layouts[d->buffer];
  std::vector<gpuenv_BufferRange> ranges;
  for (uint32_t o = 0; o < m->nb_octaves; ++o)
    ranges.push_back({m->sift_buffers[d->buffer], l.offset[o], l.section_size[o]});
  return ranges;
}

// Records the passes in dependency order: clear, copy, scale space, differences, extraction,
// orientation, descriptors, counts. Sizes, offsets and config values are baked into the commands,
// so a change to them needs a new recording. Barriers are gathered in one helper and emitted by
// Record between passes.
void RecordDetection(SiftDetector* d, VkCommandBuffer cmd) {
  SiftMemory* m = d->memory;
  const gpuenv_Device* dev = d->device;
  const VkPhysicalDeviceLimits& limits = dev->properties.limits;
  const auto& mk = d->markers;
  const uint32_t n = m->nb_octaves;
  const uint32_t S = m->nb_scales;
  const SiftBufferLayout& layout = m->layouts[d->buffer];
  VkBuffer sift = m->sift_buffers[d->buffer];
  const bool async = d->transfer_queue != VK_NULL_HANDLE;
  const auto sections = Sections(d);
  constexpr VkPipelineStageFlags kCompute = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
  constexpr VkPipelineStageFlags kTransfer = VK_PIPELINE_STAGE_TRANSFER_BIT;
  constexpr VkPipelineStageFlags kIndirect = VK_PIPELINE_STAGE_DRAW_INDIRECT_BIT;
  constexpr VkAccessFlags kRead = VK_ACCESS_SHADER_READ_BIT;
  constexpr VkAccessFlags kWrite = VK_ACCESS_SHADER_WRITE_BIT;
  gpuenv_Barriers barriers;

  // This is the acquiring half of the transfer; the releasing half is in release_cmd and runs on
  // the transfer queue first. Without a matching pair the buffer contents would be undefined on
  // this queue.
  if (async) {
    gpuenv_beginMarker(mk, cmd, "BufferOwnershipTransfer");
    gpuenv_ownershipBarrier(cmd, sections, dev->async_transfer_family, dev->general_family,
                            kCompute, kCompute);
    gpuenv_endMarker(mk, cmd);
  }

  Stamp(d, cmd, 0);
  gpuenv_beginMarker(mk, cmd, "Clear buffer data");
  for (uint32_t o = 0; o < n; ++o) {
    // The arguments are first set to 1, 1, 1, and x is cleared further down, giving 0, 1, 1. An
    // octave in which nothing is found then dispatches no groups, while y and z are already right
    // when x is raised.
    vkCmdFillBuffer(cmd, m->indirect_orientation, m->dispatch_offset[o], 12, 1);
    vkCmdFillBuffer(cmd, m->indirect_descriptor, m->dispatch_offset[o], 12, 1);
    // A section begins with a counter, reset to zero, followed by the number of entries it can
    // hold.
    vkCmdFillBuffer(cmd, sift, layout.offset[o], 4, 0);
    vkCmdFillBuffer(cmd, sift, layout.offset[o] + 4, 4, layout.capacity[o]);
  }
  // Both fills touch the same bytes, and transfer commands may overlap without a barrier, so x
  // could otherwise end up as 1.
  barriers.Buffer(m->indirect_orientation, 0, VK_WHOLE_SIZE, VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_ACCESS_TRANSFER_WRITE_BIT)
      .Buffer(m->indirect_descriptor, 0, VK_WHOLE_SIZE, VK_ACCESS_TRANSFER_WRITE_BIT,
              VK_ACCESS_TRANSFER_WRITE_BIT)
      .Record(cmd, kTransfer, kTransfer);
  for (uint32_t o = 0; o < n; ++o) {
    vkCmdFillBuffer(cmd, m->indirect_orientation, m->dispatch_offset[o], 4, 0);
    vkCmdFillBuffer(cmd, m->indirect_descriptor, m->dispatch_offset[o], 4, 0);
  }
  gpuenv_endMarker(mk, cmd);

  gpuenv_beginMarker(mk, cmd, "CopyInputImage");
  // The image rests in GENERAL between runs and is moved to the transfer layout just for the copy.
  barriers
      .Image(m->input.image, 0, 1, 0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_GENERAL,
             VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL)
      .Record(cmd, kCompute | kTransfer, kTransfer);
  // The zeroed row length and image height mean that the staging pixels are tightly packed,
  // starting at offset 0.
  VkBufferImageCopy copy{};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {m->width, m->height, 1};
  vkCmdCopyBufferToImage(cmd, m->image_staging, m->input.image,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
  // Transfer read is included because the next user of the image is the blit that fills the first
  // octave.
  barriers
      .Image(m->input.image, 0, 1, VK_ACCESS_TRANSFER_WRITE_BIT,
             VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT,
             VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL)
      .Record(cmd, kTransfer, kCompute | kTransfer);
  gpuenv_endMarker(mk, cmd);
  Stamp(d, cmd, 1);

  const uint32_t M = m->max_octaves;
  // Octaves are processed one after the other, since the first layer of each later octave is made
  // from a finished layer of the one before.
  for (uint32_t o = 0; o < n; ++o) {
    gpuenv_beginMarker(mk, cmd, "Scale space construction");
    const SiftOctave& oct = m->octaves[o];
    const VkExtent2D e = m->octave_resolution[o];
    // The downsampling at the end of the previous round left its own pipeline bound, so the blur
    // pipeline is bound again for each octave.
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, d->blur.pipeline);
    // Records one directional pass with the given kernel row. For a 640 x 480 octave the
    // horizontal pass dispatches 5 x 30 groups and the vertical one 40 x 4, because a group spans
    // 128 pixels along the blur and 16 across it.
    auto blur = [&](uint32_t direction, uint32_t layer, uint32_t row) {
      BlurPush push{direction, layer, d->kernels.sizes[row], {}};
      std::copy_n(d->kernels.rows[row].begin(), kSiftMaxKernelSize, push.kernel);
      vkCmdPushConstants(cmd, d->blur.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                         sizeof(push), &push);
      VkDescriptorSet set = d->blur.sets[direction == 0 ? o : M + o];
      vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, d->blur.pipeline_layout, 0, 1,
                              &set, 0, nullptr);
      const uint32_t along = direction == 0 ? e.width : e.height;
      const uint32_t across = direction == 0 ? e.height : e.width;
      const uint32_t g_along = RunGroups(along, kBlurRun);
      const uint32_t g_across = RunGroups(across, kBlurLines);
      if (direction == 0)
        gpuenv_dispatch(cmd, limits, g_along, g_across, 1);
      else
        gpuenv_dispatch(cmd, limits, g_across, g_along, 1);
    };
    // Blurs from the previous layer into this one by way of the temporary image. Layer 0 is its
    // own source, so it is replaced by its blurred version.
    auto blur_pair = [&](uint32_t layer) {
      blur(0, layer == 0 ? 0 : layer - 1, layer);
      // The vertical pass may start only when the temporary image is complete, and it may
      // overwrite the layer only after the horizontal pass has finished reading it, which matters
      // for layer 0.
      barriers.Image(oct.blur_tmp.image, 0, 1, kWrite, kRead)
          .Image(oct.blurred.image, layer, 1, kRead, kWrite)
          .Record(cmd, kCompute, kCompute);
      blur(1, layer, layer);
      barriers.Image(oct.blurred.image, layer, 1, kWrite, kRead).Record(cmd, kCompute, kCompute);
    };
    // Only the first octave comes from the input. The linear blit also rescales when the octave is
    // larger than the image, and layer 0 then gets the blur that brings it up to the seed scale.
    if (o == 0) {
      VkImageBlit blit{};
      blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      blit.srcOffsets[1] = {static_cast<int32_t>(m->width), static_cast<int32_t>(m->height), 1};
      blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      blit.dstOffsets[1] = {static_cast<int32_t>(e.width), static_cast<int32_t>(e.height), 1};
      vkCmdBlitImage(cmd, m->input.image, VK_IMAGE_LAYOUT_GENERAL, oct.blurred.image,
                     VK_IMAGE_LAYOUT_GENERAL, 1, &blit, VK_FILTER_LINEAR);
      barriers.Image(oct.blur_tmp.image, 0, 1, 0, kWrite)
          .Image(oct.blurred.image, 0, 1, VK_ACCESS_TRANSFER_WRITE_BIT, kRead)
          .Record(cmd, kCompute | kTransfer, kCompute);
      blur_pair(0);
    }
    // S + 3 layers are needed to have S + 2 differences. With S = 3 this loop makes layers 1 to 5,
    // each by a small extra blur of its predecessor.
    for (uint32_t i = 1; i < S + 3; ++i) {
      // The temporary image is reused by each layer, so the previous vertical pass has to finish
      // reading before it is overwritten.
      barriers.Image(oct.blur_tmp.image, 0, 1, kRead, kWrite)
          .Image(oct.blurred.image, i - 1, 1, kWrite, kRead)
          .Record(cmd, kCompute, kCompute);
      blur_pair(i);
    }
    // Layer S has twice the seed scale, because k to the power S is 2. At half the resolution that
    // is the seed scale again, so the next octave needs no initial blur.
    if (o + 1 < n) {
      const SiftOctave& next = m->octaves[o + 1];
      const VkExtent2D ne = m->octave_resolution[o + 1];
      barriers.Image(next.blurred.image, 0, 1, 0, kWrite).Record(cmd, kCompute, kCompute);
      vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, d->downsample_pipeline);
      const uint32_t source_layer = S;
      vkCmdPushConstants(cmd, d->downsample_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 4,
                         &source_layer);
      // The downsampling pipeline layout was created from the blur set layout, so sets of the blur
      // pass fit here.
      vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, d->downsample_layout, 0, 1,
                              &d->blur.sets[2 * M + o], 0, nullptr);
      gpuenv_dispatch(cmd, limits, Groups(ne.width), Groups(ne.height), 1);
      barriers.Image(next.blurred.image, 0, 1, kWrite, kRead).Record(cmd, kCompute, kCompute);
    }
    gpuenv_endMarker(mk, cmd);
  }
  Stamp(d, cmd, 2);

  gpuenv_beginMarker(mk, cmd, "DoG computation");
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, d->dog.pipeline);
  // The old contents are overwritten in full, so there is no earlier access to make visible. One
  // barrier group serves all octaves, since their dispatches are independent of each other.
  for (uint32_t o = 0; o < n; ++o) barriers.Image(m->octaves[o].dog.image, 0, S + 2, 0, kWrite);
  barriers.Record(cmd, kCompute, kCompute);
  for (uint32_t o = 0; o < n; ++o) {
    const VkExtent2D e = m->octave_resolution[o];
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, d->dog.pipeline_layout, 0, 1,
                            &d->dog.sets[o], 0, nullptr);
    // One invocation computes all S + 2 layers of its pixel.
    gpuenv_dispatch(cmd, limits, Groups(e.width), Groups(e.height), 1);
  }
  // Extraction compares neighbouring layers, so the complete difference images have to be visible
  // before it starts.
  for (uint32_t o = 0; o < n; ++o) barriers.Image(m->octaves[o].dog.image, 0, S + 2, kWrite, kRead);
  barriers.Record(cmd, kCompute, kCompute);
  gpuenv_endMarker(mk, cmd);
  Stamp(d, cmd, 3);

  gpuenv_beginMarker(mk, cmd, "ExtractKeypoints");
  // The counters and dispatch arguments cleared at the start are about to be updated by the
  // shader, so those transfer writes have to be finished first.
  for (uint32_t o = 0; o < n; ++o) {
    barriers.Buffer(sift, layout.offset[o], layout.section_size[o],
                    VK_ACCESS_TRANSFER_WRITE_BIT | kWrite, kWrite);
    barriers.Buffer(m->indirect_orientation, m->dispatch_offset[o], 12,
                    VK_ACCESS_TRANSFER_WRITE_BIT | kWrite, kWrite);
  }
  barriers.Record(cmd, kCompute | kTransfer, kCompute);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, d->extraction.pipeline);
  const bool up = m->upsampling;
  for (uint32_t o = 0; o < n; ++o) {
    // With upsampling, octave 0 is reported as -1, 1 as 0 and so on, and the coordinate offset is
    // halved. The intensity threshold is shared out over the scales: 0.04 with S = 3 gives about
    // 0.0133.
    const ExtractPush push{up ? static_cast<int32_t>(o) - 1 : static_cast<int32_t>(o),
                           d->config.seed_scale_sigma,
                           d->config.dog_intensity_threshold / static_cast<float>(S),
                           d->config.dog_edge_threshold, up ? 0.25f : 0.5f};
    vkCmdPushConstants(cmd, d->extraction.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                       sizeof(push), &push);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, d->extraction.pipeline_layout, 0,
                            1, &d->extraction.sets[o], 0, nullptr);
    const VkExtent2D e = m->octave_resolution[o];
    // The z count is S because an extremum needs a difference layer on both sides: of the S + 2
    // layers, the first and last serve only as neighbours.
    gpuenv_dispatch(cmd, limits, RunGroups(e.width, kExtractRun),
                    RunGroups(e.height, kExtractRows), S);
  }
  for (uint32_t o = 0; o < n; ++o)
    barriers.Buffer(sift, layout.offset[o], layout.section_size[o], kWrite, kRead | kWrite);
  barriers.Record(cmd, kCompute, kCompute);
  for (uint32_t o = 0; o < n; ++o) {
    barriers.Buffer(m->indirect_orientation, m->dispatch_offset[o], 12, kWrite,
                    VK_ACCESS_TRANSFER_READ_BIT);
    barriers.Buffer(m->indirect_descriptor, m->dispatch_offset[o], 12, VK_ACCESS_TRANSFER_WRITE_BIT,
                    VK_ACCESS_TRANSFER_WRITE_BIT);
  }
  barriers.Record(cmd, kCompute | kTransfer, kTransfer);
  for (uint32_t o = 0; o < n; ++o) {
    // The descriptor pass starts from the same group count as the orientation pass. The copy has
    // to precede the orientation pass, which has these arguments bound as a writable buffer and
    // can change them.
    const VkBufferCopy c{m->dispatch_offset[o], m->dispatch_offset[o], 12};
    vkCmdCopyBuffer(cmd, m->indirect_orientation, m->indirect_descriptor, 1, &c);
  }
  for (uint32_t o = 0; o < n; ++o)
    barriers.Buffer(m->indirect_orientation, m->dispatch_offset[o], 12, VK_ACCESS_TRANSFER_READ_BIT,
                    VK_ACCESS_INDIRECT_COMMAND_READ_BIT);
  // Indirect arguments are fetched before the shader stage, so the wait has to name the indirect
  // stage; a compute barrier would not cover that read.
  barriers.Record(cmd, kTransfer, kIndirect);
  gpuenv_endMarker(mk, cmd);
  Stamp(d, cmd, 4);

  gpuenv_beginMarker(mk, cmd, "ComputeOrientation");
  // The shader both reads and updates these arguments, so the copied values must be visible to it
  // in full.
  for (uint32_t o = 0; o < n; ++o)
    barriers.Buffer(m->indirect_descriptor, m->dispatch_offset[o], 12, VK_ACCESS_TRANSFER_WRITE_BIT,
                    kWrite | kRead);
  barriers.Record(cmd, kTransfer, kCompute);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, d->orientation.pipeline);
  const uint32_t max_orientations = d->config.max_nb_orientations;
  vkCmdPushConstants(cmd, d->orientation.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 4,
                     &max_orientations);
  for (uint32_t o = 0; o < n; ++o) {
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, d->orientation.pipeline_layout,
                            0, 1, &d->orientation.sets[o], 0, nullptr);
    // The group count comes from what extraction wrote, one group per keypoint. This avoids a
    // round trip to the host in the middle of the detection.
    vkCmdDispatchIndirect(cmd, m->indirect_orientation, m->dispatch_offset[o]);
  }
  for (uint32_t o = 0; o < n; ++o)
    barriers.Buffer(sift, layout.offset[o], layout.section_size[o], kWrite, kRead | kWrite);
  barriers.Record(cmd, kCompute, kCompute);
  // The descriptor dispatch reads its group count from here, so the orientation shader's final
  // value has to be visible to the indirect stage.
  for (uint32_t o = 0; o < n; ++o)
    barriers.Buffer(m->indirect_descriptor, m->dispatch_offset[o], 12, kWrite,
                    VK_ACCESS_INDIRECT_COMMAND_READ_BIT);
  barriers.Record(cmd, kCompute, kIndirect);
  gpuenv_endMarker(mk, cmd);
  Stamp(d, cmd, 5);

  gpuenv_beginMarker(mk, cmd, "ComputeDescriptors");
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, d->descriptors.pipeline);
  const gpusift_Config& c = d->config;
  const bool pooling = c.use_domain_size_pooling != 0;
  for (uint32_t o = 0; o < n; ++o) {
    // The window is computed again here from the same inputs that WriteDescriptorSets used for the
    // bindings.
    const SiftSourceWindow win = WindowOf(d, o);
    // Without pooling, the shader gets a range from 1 to 1 with one scale, which reduces the
    // pooled form to a single descriptor, and the clamp ratio is fixed at 0.2.
    const DescriptorPush push{c.orientation_sense == 1 ? 1u : 0u,
                              pooling ? c.dsp_min_scale : 1.0f,
                              pooling ? c.dsp_max_scale : 1.0f,
                              pooling ? c.dsp_nb_scales : 1u,
                              S,
                              c.seed_scale_sigma,
                              pooling ? c.dsp_clamp_ratio : 0.2f,
                              static_cast<int32_t>(o),
                              win.first,
                              win.count,
                              static_cast<int32_t>(n),
                              up ? 1 : 0,
                              c.descriptor_normalization == 1 ? 1u : 0u};
    vkCmdPushConstants(cmd, d->descriptors.pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                       sizeof(push), &push);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, d->descriptors.pipeline_layout,
                            0, 1, &d->descriptors.sets[o], 0, nullptr);
    vkCmdDispatchIndirect(cmd, m->indirect_descriptor, m->dispatch_offset[o]);
  }
  gpuenv_endMarker(mk, cmd);
  Stamp(d, cmd, 6);

  gpuenv_beginMarker(mk, cmd, "CopySiftCount");
  for (uint32_t o = 0; o < n; ++o)
    barriers.Buffer(sift, layout.offset[o], layout.section_size[o], kWrite,
                    VK_ACCESS_TRANSFER_READ_BIT);
  barriers.Record(cmd, kCompute, kTransfer);
  for (uint32_t o = 0; o < n; ++o) {
    // Only the counter at the head of the section is copied. The counts are packed by octave, so
    // octave 3 lands at byte 12.
    const VkBufferCopy cc{layout.offset[o], 4ull * o, 4};
    vkCmdCopyBuffer(cmd, sift, m->count_buffers[d->buffer], 1, &cc);
  }
  // The host reads the counts after the fence.
  barriers.Buffer(m->count_buffers[d->buffer], 0, VK_WHOLE_SIZE, VK_ACCESS_TRANSFER_WRITE_BIT,
                  VK_ACCESS_HOST_READ_BIT);
  barriers.Record(cmd, kTransfer, VK_PIPELINE_STAGE_HOST_BIT);
  gpuenv_endMarker(mk, cmd);
  // Index 7 equals kStageCount and closes the last stage.
  Stamp(d, cmd, 7);

  // Gives the sections back to the transfer family; acquire_cmd holds the matching half. It comes
  // last because this queue must not touch them after the release.
  if (async) {
    gpuenv_beginMarker(mk, cmd, "BufferOwnershipTransfer");
    gpuenv_ownershipBarrier(cmd, sections, dev->general_family, dev->async_transfer_family,
                            kTransfer, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
    gpuenv_endMarker(mk, cmd);
  }
}

// The explicit reset depends on the flag the command pools are created with. No one-time flag is
// given, so a recording can be submitted many times.
bool BeginRecording(VkCommandBuffer cmd) {
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  return vkResetCommandBuffer(cmd, 0) == VK_SUCCESS && vkBeginCommandBuffer(cmd, &begin) == VK_SUCCESS;
}

// Records a command buffer that holds nothing but one half of an ownership transfer. The same
// routine makes the release and the acquire, with source and destination families swapped.
bool RecordOwnership(SiftDetector* d, VkCommandBuffer cmd, uint32_t src, uint32_t dst,
                     const char* begin_error, const char* end_error) {
  if (!BeginRecording(cmd)) return Fail(begin_error);
  gpuenv_beginMarker(d->markers, cmd, "BufferOwnershipTransfer");
  gpuenv_ownershipBarrier(cmd, Sections(d), src, dst, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                          VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
  gpuenv_endMarker(d->markers, cmd);
  if (vkEndCommandBuffer(cmd) != VK_SUCCESS) return Fail(end_error);
  return true;
}

// Records for the target in d->buffer, which must be set beforehand. None of these command buffers
// may still be executing, because recording resets them.
bool RecordCommandBuffers(SiftDetector* d) {
  if (d->transfer_queue != VK_NULL_HANDLE) {
    const uint32_t general = d->device->general_family;
    const uint32_t transfer = d->device->async_transfer_family;
    if (!RecordOwnership(d, d->release_cmd, transfer, general,
                         "Failed to begin the release-buffer-ownership command buffer recording",
                         "Failed to record release-buffer-ownership command buffer"))
      return false;
    if (!RecordOwnership(d, d->acquire_cmd, general, transfer,
                         "Failed to begin the acquire-buffer-ownership command buffer recording",
                         "Failed to record acquire-buffer-ownership command buffer"))
      return false;
  }
  if (!BeginRecording(d->detection_cmd)) return Fail("Failed to begin the command buffer recording");
  RecordDetection(d, d->detection_cmd);
  if (vkEndCommandBuffer(d->detection_cmd) != VK_SUCCESS) return Fail("Failed to record command buffer");
  return true;
}

// Warns at most once per detector when a section could hold more keypoints than one indirect
// dispatch may have groups. It checks capacity, not the actual count, which is known only after
// the GPU has run.
void CheckWorkgroupLimit(SiftDetector* d) {
  if (d->limit_warned) return;
  const SiftMemory* m = d->memory;
  const uint32_t limit = d->device->properties.limits.maxComputeWorkGroupCount[0];
  const SiftBufferLayout& l = m->layouts[d->buffer];
  for (uint32_t o = 0; o < m->nb_octaves; ++o) {
    if (l.capacity[o] <= limit) continue;
    GpuSiftLog(2, kTag,
               "Octave section %u can hold %u keypoints (max_nb_sift_per_buffer=%u, %u octaves), "
               "above maxComputeWorkGroupCount[0]=%u of %s. The orientation and descriptor passes "
               "dispatch one workgroup per keypoint (vkCmdDispatchIndirect): an image with more "
               "keypoints than that limit in one octave gives undefined results (device loss, or "
               "features without orientation/descriptor). Lower max_nb_sift_per_buffer or raise "
               "the detection thresholds if that happens.",
               o, l.capacity[o], m->buffer_capacity, m->nb_octaves, limit,
               d->device->properties.deviceName);
    d->limit_warned = true;
    return;
  }
}

bool Check(VkResult r, const char* message) { return r == VK_SUCCESS || Fail(message); }

}  // namespace

// Computes, for each layer, the extra blur that turns the previous layer into this one, as a
// one-sided normalised kernel. Each row has a fixed length of kSiftMaxKernelSize, padded with
// zeros, because it is copied whole into the push constants.
SiftKernels SiftDetector_computeKernels(const gpusift_Config& config) {
  const uint32_t S = config.nb_scales_per_octave;
  const bool paired = config.use_hardware_interpolated_blur != 0;
  const float seed = config.seed_scale_sigma;
  // Upsampling doubles the width of the blur in pixels: a level of 0.5 in the input is 1.0 on the
  // enlarged grid.
  const float b = config.input_image_blur_level * (config.use_input_upsampling ? 2.0f : 1.0f);
  const float k = std::pow(2.0f, 1.0f / static_cast<float>(S));
  SiftKernels out;
  GpuSiftLog(4, kTag, "Gaussian kernels");
  for (uint32_t i = 0; i < S + 3; ++i) {
    float sigma;
    if (i == 0) {
      // Variances of successive Gaussian blurs add up, so the missing part is the root of the
      // difference. A seed of 1.6 over an existing blur of 1.0 needs about 1.249. The seed must
      // not lie below the existing blur, or the root has no real value.
      sigma = std::sqrt(seed * seed - b * b);
    } else {
      const float e = std::pow(k, static_cast<float>(i - 1)) * seed;
      // The step from e to k * e uses the same rule. For S = 3, seed 1.6 and layer 1, the target
      // is about 2.016 and the extra blur about 1.226.
      sigma = std::sqrt((k * e) * (k * e) - e * e);
    }
    // The size counts the centre and one side, reaching about four sigmas: 1.249 gives ceil(4.996)
    // + 1 = 6 coefficients.
    uint32_t size = static_cast<uint32_t>(std::ceil(4.0f * sigma) + 1.0f);
    if (size > kSiftMaxKernelSize) {
      GpuSiftLog(2, kTag,
                 "Required Gaussian kernel size (%d) is higher that the max kernel size (%d), "
                 "additional coefficients will be ignored. Consider setting a smaller "
                 "seed_scale_sigma value in the config structure.",
                 static_cast<int>(size), static_cast<int>(kSiftMaxKernelSize));
      // The cut happens before normalisation, so a shortened kernel still sums to one.
      size = kSiftMaxKernelSize;
    }
    std::vector<float> c(std::max(size, 1u), 0.0f);
    c[0] = 1.0f;
    float sum = 0.0f;
    for (uint32_t j = 1; j < size; ++j) {
      c[j] = static_cast<float>(
          std::exp(-static_cast<double>(j * j) / (2.0 * static_cast<double>(sigma) * sigma)));
      sum += c[j];
    }
    // Only one side is stored, so each coefficient except the centre counts twice.
    const float norm = 1.0f + 2.0f * sum;
    for (float& v : c) v /= norm;
    GpuSiftLog(4, kTag, "Scale %d sigma=%f kernel size=%d", static_cast<int>(i), sigma,
               static_cast<int>(size));
    for (float v : c) GpuSiftLog(4, kTag, "%f", v);
    std::vector<float> row(kSiftMaxKernelSize, 0.0f);
    // A kernel that consists of the centre alone has nothing to pair, so it takes the plain form
    // as well.
    if (!paired || size < 2) {
      std::copy(c.begin(), c.begin() + std::min<size_t>(c.size(), kSiftMaxKernelSize), row.begin());
    } else {
      row[0] = c[0];
      row[1] = 0.0f;
      for (uint32_t j = 2; j < size; j += 2) {
        // Two neighbouring samples are merged into one linearly filtered fetch: the even slot
        // holds the combined weight and the odd slot the position between them. Weights 0.24 and
        // 0.06 at distances 1 and 2 give weight 0.30 at distance 1.2.
        const float w = c[j - 1] + c[j];
        row[j] = w;
        row[j + 1] = (static_cast<float>(j - 1) * c[j - 1] + static_cast<float>(j) * c[j]) / w;
      }
      // An even size leaves the outermost coefficient without a partner. With six coefficients the
      // pairs are 1-2 and 3-4, and number 5 is dropped, so the remaining weights are scaled to sum
      // to one again. The positions in the odd slots are not weights and stay as they are.
      if (size % 2 == 0) {
        float total = row[0];
        for (uint32_t j = 2; j < size; j += 2) total += 2.0f * row[j];
        row[0] /= total;
        for (uint32_t j = 2; j < size; j += 2) row[j] /= total;
      }
    }
    // In the paired form, too, this is the number of original coefficients, not the number of
    // fetches.
    out.sizes.push_back(size);
    out.sigmas.push_back(sigma);
    out.rows.push_back(std::move(row));
  }
  return out;
}

SiftDescriptorForm SiftDetector_chooseDescriptorForm(VkPhysicalDeviceType type,
                                                     bool subgroup_sums) {
  const char* value = std::getenv("CORVANE_GPU_DESCRIPTOR_SHARED_BINS");
  // Only the exact text 1 forces the shared form; other values are ignored.
  if (value != nullptr && std::strcmp(value, "1") == 0) return SiftDescriptorForm::kSharedBins;
  // The private form needs both a CPU device and the subgroup operations. On GPUs the shared form
  // is used even when the operations exist.
  return type == VK_PHYSICAL_DEVICE_TYPE_CPU && subgroup_sums ? SiftDescriptorForm::kPrivateBins
                                                              : SiftDescriptorForm::kSharedBins;
}

// Finds which pyramid octaves the descriptor pass may have to sample for keypoints of one octave.
// It tries each layer with each pooled scale, picks the octave for it and returns the first octave
// and the count that enclose them.
SiftSourceWindow SiftDetector_sourceWindow(uint32_t nb_scales, bool pooling, float lo, float hi,
                                           uint32_t nb_pooled, int octave, int nb_octaves) {
  if (!pooling) {
    lo = hi = 1.0f;
    nb_pooled = 1;
  }
  const float S = static_cast<float>(nb_scales);
  // Starting from the octave itself means the window contains it even if the pooled scales point
  // elsewhere.
  int smallest = octave, largest = octave;
  for (uint32_t s = 0; s <= nb_scales + 2; ++s) {
    for (uint32_t j = 0; j < nb_pooled; ++j) {
      // Pooled scales sit at the midpoints of equal slices. With a range of 0.5 to 2 and three
      // slices the first is 0.75, whose log2 is about -0.415; for layer 0 of octave 2 the position
      // is 1.585, so octave 1 is the source.
      const float v = std::log2(((static_cast<float>(j) + 0.5f) / static_cast<float>(nb_pooled)) *
                                    (hi - lo) +
                                lo) +
                      static_cast<float>(s) / S + static_cast<float>(octave);
      const float d = v - static_cast<float>(octave);
      // An octave's own layers reach past one doubling, up to (S + 2) / S, so scales in that range
      // stay in it instead of moving up. For S = 3, layer 4 is at 1.333 and remains. The small
      // tolerance absorbs rounding at both ends.
      int source = (d >= -0.0001f && d <= (S + 2.0f) / S + 0.0001f)
                       ? octave
                       : static_cast<int>(std::floor(v));
      source = std::clamp(source, 0, std::max(nb_octaves - 1, 0));
      smallest = std::min(smallest, source);
      largest = std::max(largest, source);
    }
  }
  const int count = largest - smallest + 1;
  if (count <= static_cast<int>(kSiftMaxSourceOctaves)) return {smallest, count};
  // The exchange returns the earlier value, so just one caller logs even if several arrive
  // together.
  if (!g_window_warned.exchange(true))
    GpuSiftLog(2, kTag,
               "The domain-size pooling scale range [%f,%f] spans more than %d octaves, the "
               "source octave window is clamped and the most extreme pooled scales will be "
               "snapped to the window edge.",
               lo, hi, static_cast<int>(kSiftMaxSourceOctaves));
  // Keeps the top of the range when the octave itself still fits, otherwise starts at the octave.
  // For octave 5, a largest source of 9 gives a window from 2 to 9, and one of 13 gives 5 to 12.
  const int first = largest - 7 <= octave ? largest - 7 : octave;
  return {first, static_cast<int>(kSiftMaxSourceOctaves)};
}

// Returns false at the first failure and does not clean up. The object is put in the slot before
// anything can fail, so the caller can hand the unfinished detector to SiftDetector_destroy.
bool SiftDetector_create(gpuenv_Device* device, SiftMemory* memory, const gpusift_Config& config,
                         SiftDetector** slot) {
  SiftDetector* d = new SiftDetector();
  *slot = d;
  d->device = device;
  d->memory = memory;
  d->general_queue = device->general_queues[0];
  // The detector takes the second transfer queue. With fewer than two, transfer_queue stays null
  // and the whole detection runs on the general queue without ownership transfers.
  if (device->async_transfer_available && device->async_transfer_queues.size() > 1)
    d->transfer_queue = device->async_transfer_queues[1];
  d->config = config;
  // The negated comparison also rejects NaN, which a plain test for zero or less would let
  // through.
  if (config.use_domain_size_pooling &&
      (config.dsp_nb_scales == 0 || !(config.dsp_min_scale > 0.0f) ||
       config.dsp_min_scale > config.dsp_max_scale)) {
    GpuSiftLog(1, kTag, "Invalid domain-size pooling configuration (scale range [%f,%f], %u scales)",
               config.dsp_min_scale, config.dsp_max_scale, config.dsp_nb_scales);
    return false;
  }
  if (config.nb_scales_per_octave > kSiftMaxScalesPerOctave) {
    GpuSiftLog(1, kTag, "nb_scales_per_octave (%u) exceeds the maximum supported by the descriptor shader (%u)",
               static_cast<unsigned>(config.nb_scales_per_octave), kSiftMaxScalesPerOctave);
    return false;
  }
  d->buffer = 0;
  d->markers = gpuenv_loadDebugMarkers(device->device);
  d->kernels = SiftDetector_computeKernels(config);
  const bool async = d->transfer_queue != VK_NULL_HANDLE;
  VkDevice dev = device->device;
  // A null message is passed when the helper that failed has already logged its own reason.
  auto fail = [](const char* message) {
    if (message != nullptr) GpuSiftLog(1, kTag, "%s", message);
    GpuSiftLog(1, kTag, "Failed to setup the SiftDetector instance");
    return false;
  };

  VkCommandPoolCreateInfo pool{};
  pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // BeginRecording resets single command buffers, which the pool permits only with this flag.
  pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool.queueFamilyIndex = device->general_family;
  if (vkCreateCommandPool(dev, &pool, nullptr, &d->general_pool) != VK_SUCCESS) {
    d->general_pool = VK_NULL_HANDLE;
    return fail("Failed to create the general-purpose command pool");
  }
  if (async) {
    pool.queueFamilyIndex = device->async_transfer_family;
    if (vkCreateCommandPool(dev, &pool, nullptr, &d->transfer_pool) != VK_SUCCESS) {
      d->transfer_pool = VK_NULL_HANDLE;
      return fail("Failed to create the asynchronous transfer command pool");
    }
  }
  VkCommandBufferAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  alloc.commandPool = d->general_pool;
  if (vkAllocateCommandBuffers(dev, &alloc, &d->detection_cmd) != VK_SUCCESS)
    return fail("Failed to allocate the detection command buffe");
  // Release and acquire both run on the transfer queue, so they have to come from a pool of that
  // family.
  if (async) {
    alloc.commandPool = d->transfer_pool;
    if (vkAllocateCommandBuffers(dev, &alloc, &d->release_cmd) != VK_SUCCESS)
      return fail("Failed to allocate the release-buffer-ownership command buffer on the async transfer pool");
    if (vkAllocateCommandBuffers(dev, &alloc, &d->acquire_cmd) != VK_SUCCESS)
      return fail("Failed to allocate the acquire-buffer-ownership command buffer on the async transfer pool");
  }

  VkSamplerCreateInfo sampler{};
  sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  sampler.magFilter = VK_FILTER_LINEAR;
  sampler.minFilter = VK_FILTER_LINEAR;
  sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
  // Samples beyond the border are mirrored back into the image.
  sampler.addressModeU = VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
  sampler.addressModeV = VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
  sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
  sampler.compareOp = VK_COMPARE_OP_ALWAYS;
  sampler.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
  if (vkCreateSampler(dev, &sampler, nullptr, &d->sampler) != VK_SUCCESS) {
    d->sampler = VK_NULL_HANDLE;
    return fail("Failed to create image sampler");
  }

  const uint32_t M = memory->max_octaves;
  constexpr VkDescriptorType kSampled = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  constexpr VkDescriptorType kStorage = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
  constexpr VkDescriptorType kBuffer = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  // The || chain stops at the first failure, and passes that were not reached keep their null
  // handles. The blur pass gets three times as many sets because it also serves downsampling.
  if (!CreateSetObjects(dev, {kSampled, kStorage}, 3 * M, &d->blur, "GaussianBlur") ||
      !CreateSetObjects(dev, {kStorage, kStorage}, M, &d->dog, "DifferenceOfGaussian") ||
      !CreateSetObjects(dev, {kStorage, kBuffer, kBuffer}, M, &d->extraction, "ExtractKeypoints") ||
      !CreateSetObjects(dev, {kStorage, kBuffer, kBuffer}, M, &d->orientation,
                        "ComputeOrientation") ||
      !CreateSetObjects(dev,
                        {kSampled, kSampled, kSampled, kSampled, kSampled, kSampled, kSampled,
                         kSampled, kBuffer},
                        M, &d->descriptors, "ComputeDescriptors"))
    return fail(nullptr);

  // The 16-bit pyramid uses the shader variants that declare their storage
  // images r16f.
  const bool half = memory->pyramid_format == VK_FORMAT_R16_SFLOAT;
  // Must be settled before the pipelines are built, since it selects the descriptor shader.
  d->descriptor_form = SiftDetector_chooseDescriptorForm(device->properties.deviceType,
                                                         SubgroupSums(device->physical_device));
  const bool interpolated = config.use_hardware_interpolated_blur != 0;
  const char* blur_path =
      interpolated ? (half ? "shaders/GaussianBlurInterpolated.r16f.comp.spv"
                           : "shaders/GaussianBlurInterpolated.comp.spv")
                   : (half ? "shaders/GaussianBlur.r16f.comp.spv" : "shaders/GaussianBlur.comp.spv");
  // The number after each set layout is the push-constant size in bytes and has to equal that of
  // the matching push structure; 0 means the shader takes none.
  if (!CreatePipeline(dev, blur_path, d->blur.set_layout, 92, &d->blur.pipeline_layout,
                      &d->blur.pipeline,
                      interpolated ? "Failed to create GaussianBlurInterpolated shader module"
                                   : "Failed to create GaussianBlur shader module",
                      "Failed to create GaussianBlur pipeline") ||
      !CreatePipeline(dev, half ? "shaders/Downsample.r16f.comp.spv" : "shaders/Downsample.comp.spv",
                      d->blur.set_layout, 4, &d->downsample_layout, &d->downsample_pipeline,
                      "Failed to create Downsample shader module",
                      "Failed to create Downsample pipeline") ||
      !CreatePipeline(dev,
                      half ? "shaders/DifferenceOfGaussian.r16f.comp.spv"
                           : "shaders/DifferenceOfGaussian.comp.spv",
                      d->dog.set_layout, 0, &d->dog.pipeline_layout, &d->dog.pipeline,
                      "Failed to create DifferenceOfGaussian shader module",
                      "Failed to create DifferenceOfGaussian pipeline") ||
      !CreatePipeline(dev,
                      half ? "shaders/ExtractKeypoints.r16f.comp.spv"
                           : "shaders/ExtractKeypoints.comp.spv",
                      d->extraction.set_layout, 20, &d->extraction.pipeline_layout,
                      &d->extraction.pipeline, "Failed to create ExtractKeypoints shader module",
                      "Failed to create ExtractKeypoints pipeline") ||
      !CreatePipeline(dev,
                      half ? "shaders/ComputeOrientation.r16f.comp.spv"
                           : "shaders/ComputeOrientation.comp.spv",
                      d->orientation.set_layout, 4, &d->orientation.pipeline_layout,
                      &d->orientation.pipeline, "Failed to create ComputeOrientation shader module",
                      "Failed to create ComputeOrientation pipeline") ||
      !CreatePipeline(dev,
                      d->descriptor_form == SiftDescriptorForm::kPrivateBins
                          ? "shaders/ComputeDescriptors.private_bins.comp.spv"
                          : "shaders/ComputeDescriptors.comp.spv",
                      d->descriptors.set_layout, 52,
                      &d->descriptors.pipeline_layout, &d->descriptors.pipeline,
                      "Failed to create ComputeDescriptors shader module",
                      "Failed to create ComputeDescriptors pipeline"))
    return fail(nullptr);

  VkSemaphoreCreateInfo sem{};
  sem.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
  if (!Check(vkCreateSemaphore(dev, &sem, nullptr, &d->end_of_detection),
             "Failed to create end-of-detection Vulkan semaphore"))
    return fail(nullptr);
  if (async && !Check(vkCreateSemaphore(dev, &sem, nullptr, &d->ownership),
                      "Failed to create Vulkan semaphore for async transfer queue buffer ownership "
                      "transfer"))
    return fail(nullptr);
  VkFenceCreateInfo fence{};
  fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  // The fence starts signalled, so waiting on it before the first submission returns at once
  // instead of blocking forever.
  fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
  if (!Check(vkCreateFence(dev, &fence, nullptr, &d->fence), "Failed to create a Vulkan fence"))
    return fail(nullptr);

  // The sets are written first and recorded afterwards, for buffer 0, so the first submission to
  // that buffer needs no further preparation.
  WriteDescriptorSets(d);
  if (!RecordCommandBuffers(d)) return fail(nullptr);
  CheckWorkgroupLimit(d);
  return true;
}

namespace {

// Submits the recorded work. With a transfer queue it is a chain of three submissions: release,
// detection, acquire, linked by two semaphores, and the fence belongs to the last one.
bool SubmitWork(SiftDetector* d) {
  VkDevice dev = d->device->device;
  // The fence has to be unsignalled when it is submitted. If a later step fails, nothing will
  // signal it, which SiftDetector_submit takes care of.
  if (vkResetFences(dev, 1, &d->fence) != VK_SUCCESS) return Fail("Failed to submit detection command buffer");
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  if (d->transfer_queue == VK_NULL_HANDLE) {
    submit.pCommandBuffers = &d->detection_cmd;
    return Check(vkQueueSubmit(d->general_queue, 1, &submit, d->fence),
                 "Failed to submit detection command buffer");
  }
  const char* kTransferError = "Failed to submit ownership-release command buffer on async transfer queue";
  submit.pCommandBuffers = &d->release_cmd;
  submit.signalSemaphoreCount = 1;
  submit.pSignalSemaphores = &d->ownership;
  // No fence here, because the end of this step says nothing about the detection.
  if (!Check(vkQueueSubmit(d->transfer_queue, 1, &submit, VK_NULL_HANDLE), kTransferError))
    return false;
  // The wait stage matches the source stage of the acquiring barrier at the start of the
  // detection, so the barrier is ordered after the semaphore.
  const VkPipelineStageFlags compute_stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
  submit.pCommandBuffers = &d->detection_cmd;
  submit.waitSemaphoreCount = 1;
  submit.pWaitSemaphores = &d->ownership;
  submit.pWaitDstStageMask = &compute_stage;
  submit.pSignalSemaphores = &d->end_of_detection;
  if (!Check(vkQueueSubmit(d->general_queue, 1, &submit, VK_NULL_HANDLE),
             "Failed to submit detection command buffer"))
    return false;
  const VkPipelineStageFlags transfer_stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
  submit.pCommandBuffers = &d->acquire_cmd;
  submit.pWaitSemaphores = &d->end_of_detection;
  submit.pWaitDstStageMask = &transfer_stage;
  // Nothing waits after the final step except the host, so the fence replaces the semaphore. Once
  // it signals, all three command buffers have finished.
  submit.signalSemaphoreCount = 0;
  submit.pSignalSemaphores = nullptr;
  return Check(vkQueueSubmit(d->transfer_queue, 1, &submit, d->fence), kTransferError);
}

}  // namespace

// Runs a detection into the given buffer. Earlier work of this detector must have finished, since
// the fence is reset and the sets and command buffers may be rewritten. The force flag is for
// changes that leave the buffer index the same, such as a new image size.
bool SiftDetector_submit(SiftDetector* d, uint32_t buffer, bool force) {
  if (force || buffer != d->buffer) {
    d->buffer = buffer;
    WriteDescriptorSets(d);
    // A command buffer whose recording failed is not submitted, and the next
    // submission records again.
    if (!RecordCommandBuffers(d)) {
      // No real buffer has this index, so the comparison above fails next time and recording is
      // tried again.
      d->buffer = UINT32_MAX;
      return false;
    }
    CheckWorkgroupLimit(d);
  }
  if (SubmitWork(d)) return true;
  // The fence was possibly reset with no work left to signal it, and a later wait would then hang.
  // A signalled replacement prevents that.
  gpuenv_replaceWithSignalledFence(d->device->device, &d->fence);
  return false;
}

// Creates the timestamp pool, and calling it again has no further effect. A false result means
// timing is not available; the detector goes on working without it.
bool SiftDetector_enableStageTiming(SiftDetector* d) {
  if (d->timing != VK_NULL_HANDLE) return true;
  const gpuenv_Device* dev = d->device;
  uint32_t family_count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(dev->physical_device, &family_count, nullptr);
  std::vector<VkQueueFamilyProperties> families(family_count);
  vkGetPhysicalDeviceQueueFamilyProperties(dev->physical_device, &family_count, families.data());
  // Zero valid bits means that queues of this family cannot write timestamps.
  if (dev->general_family >= family_count ||
      families[dev->general_family].timestampValidBits == 0)
    return false;
  VkQueryPoolCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
  info.queryType = VK_QUERY_TYPE_TIMESTAMP;
  info.queryCount = kStageCount + 1;
  if (vkCreateQueryPool(dev->device, &info, nullptr, &d->timing) != VK_SUCCESS) {
    d->timing = VK_NULL_HANDLE;
    return false;
  }
  d->buffer = UINT32_MAX;  // records again at the next submission
  return true;
}

// Gives the duration of each stage in milliseconds for the last finished detection, or an empty
// list when timing is off or the results are not ready.
std::vector<SiftStageTime> SiftDetector_stageTimes(const SiftDetector* d) {
  if (d->timing == VK_NULL_HANDLE) return {};
  uint64_t stamps[kStageCount + 1] = {};
  // No wait flag is passed, so the call does not block when the timestamps are still missing but
  // returns a status other than success.
  if (vkGetQueryPoolResults(d->device->device, d->timing, 0, kStageCount + 1, sizeof(stamps),
                            stamps, sizeof(uint64_t), VK_QUERY_RESULT_64_BIT) != VK_SUCCESS)
    return {};
  // timestampPeriod is in nanoseconds per tick, and 1e-6 turns that into milliseconds: 2,500,000
  // ticks of 1 ns are 2.5 ms.
  const double period = d->device->properties.limits.timestampPeriod * 1e-6;
  std::vector<SiftStageTime> out;
  for (uint32_t i = 0; i < kStageCount; ++i)
    out.push_back({kStages[i], static_cast<double>(stamps[i + 1] - stamps[i]) * period});
  return out;
}

// Accepts a null slot or an empty one, and clears the slot so that a second call does nothing. The
// device must still exist, and the detector's work must have finished, because the objects are
// destroyed at once.
void SiftDetector_destroy(SiftDetector** slot) {
  if (slot == nullptr || *slot == nullptr) return;
  SiftDetector* d = *slot;
  VkDevice dev = d->device->device;
  if (d->timing != VK_NULL_HANDLE) vkDestroyQueryPool(dev, d->timing, nullptr);
  if (d->sampler != VK_NULL_HANDLE) vkDestroySampler(dev, d->sampler, nullptr);
  if (d->end_of_detection != VK_NULL_HANDLE) vkDestroySemaphore(dev, d->end_of_detection, nullptr);
  if (d->fence != VK_NULL_HANDLE) vkDestroyFence(dev, d->fence, nullptr);
  if (d->ownership != VK_NULL_HANDLE) vkDestroySemaphore(dev, d->ownership, nullptr);
  // Destroying a pool frees the command buffers allocated from it, so they are not released one by
  // one.
  if (d->general_pool != VK_NULL_HANDLE) vkDestroyCommandPool(dev, d->general_pool, nullptr);
  if (d->transfer_pool != VK_NULL_HANDLE) vkDestroyCommandPool(dev, d->transfer_pool, nullptr);
  DestroyPass(dev, &d->blur);
  // Downsampling borrows the layout and sets of the blur pass, so only its pipeline and pipeline
  // layout are its own.
  if (d->downsample_pipeline != VK_NULL_HANDLE) vkDestroyPipeline(dev, d->downsample_pipeline, nullptr);
  if (d->downsample_layout != VK_NULL_HANDLE)
    vkDestroyPipelineLayout(dev, d->downsample_layout, nullptr);
  DestroyPass(dev, &d->dog);
  DestroyPass(dev, &d->extraction);
  DestroyPass(dev, &d->orientation);
  DestroyPass(dev, &d->descriptors);
  delete d;
  *slot = nullptr;
}
