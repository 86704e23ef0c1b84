// SIFT matching on the GPU: for every feature of a packed buffer A, the two
// nearest descriptors of a packed buffer B, plainly, guided by an epipolar
// geometry and/or a homography, or on the sphere for equirectangular images.
// Small plain query sets are split over slices of B and merged by a reduction
// pass. The match records are copied to the SIFT memory's match staging
// buffer in the same command buffer.
//
// The matching shaders come in two forms that give the same bits: one query
// per invocation with the candidates streamed through shared memory, the
// form GPUs run well, and eight queries per invocation held as floats, which
// runs several times faster on CPU devices but would spill a GPU's registers.
#pragma once

#include <cstdint>
#include <vector>

#include "gpu_sift/gpuenv.h"
#include "gpu_sift/sift_memory.h"

enum class SiftMatchMode : uint32_t { kPlain = 0, kGuided = 1, kSphere = 2 };
// The matching shaders' forms: one query an invocation (GPUs), eight queries
// an invocation reading the SIFT buffers as storage buffers, or the same
// reading them as texels of four words (CPU devices).
enum class SiftMatchForm : uint32_t { kOneQuery = 0, kEightQueries = 1, kEightQueriesTexels = 2 };

struct SiftGuidedPush {
  float epipolar_matrix[9];
  float homography[9];
  int32_t mode;
  float threshold;  // squared pixels
};
static_assert(sizeof(SiftGuidedPush) == 80);

struct SiftSpherePush {
  float essential[9];
  float cx_a, cy_a, width_a;
  float cx_b, cy_b, width_b;
  float epipolar_sine;
  float max_abs_sin_latitude;
};
static_assert(sizeof(SiftSpherePush) == 68);

struct SiftMatchPipeline {
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
};

// Split-K's workgroup target on GPUs.
constexpr uint32_t kSiftGpuSplitTarget = 768;

struct SiftMatcher {
  gpuenv_Device* device = nullptr;
  SiftMemory* memory = nullptr;
  uint32_t buffer_a = 0;
  uint32_t buffer_b = 0;
  VkQueue general_queue = VK_NULL_HANDLE;
  VkQueue transfer_queue = VK_NULL_HANDLE;  // null without async transfer
  VkCommandPool general_pool = VK_NULL_HANDLE;
  VkCommandPool transfer_pool = VK_NULL_HANDLE;
  VkCommandBuffer matching_cmd = VK_NULL_HANDLE;
  VkCommandBuffer release_cmd = VK_NULL_HANDLE;
  VkCommandBuffer acquire_cmd = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  VkSemaphore end_of_matching = VK_NULL_HANDLE;
  VkSemaphore ownership = VK_NULL_HANDLE;
  gpuenv_DebugMarkers markers;
  VkDescriptorSetLayout matching_set_layout = VK_NULL_HANDLE;
  VkDescriptorPool matching_pool = VK_NULL_HANDLE;
  VkDescriptorSet matching_set = VK_NULL_HANDLE;
  VkDescriptorSetLayout split_set_layout = VK_NULL_HANDLE;
  VkDescriptorPool split_pool = VK_NULL_HANDLE;
  VkDescriptorSet split_set = VK_NULL_HANDLE;
  SiftMatchPipeline plain, guided, sphere, split_k, reduce;
  SiftMatchForm form = SiftMatchForm::kOneQuery;
  std::vector<VkBufferView> texel_views;  // one per SIFT buffer, texel form only
  SiftMatchMode mode = SiftMatchMode::kPlain;
  SiftGuidedPush guided_push{};
  SiftSpherePush sphere_push{};
  uint32_t nb_splits = 1;  // K of the last recording
  uint32_t split_target = kSiftGpuSplitTarget;  // workgroups split-K aims at
};

// Number of candidate slices K for a matching of n_a queries against n_b
// candidates, which multiplies the workgroups of a small query set towards
// `target` (at most kSiftGpuSplitTarget, the size of the partial buffer).
uint32_t SiftMatcher_chooseSplits(SiftMatchMode mode, uint32_t n_a, uint32_t n_b,
                                  uint32_t target = kSiftGpuSplitTarget);

// The workgroups split-K aims at for a shader form: enough to keep a GPU
// busy for the GPU form; for the CPU-device forms one workgroup per core of
// `cores`, since there every extra workgroup loads and unpacks its queries
// again for fewer candidates.
uint32_t SiftMatcher_splitTarget(SiftMatchForm form, uint32_t cores);

// The shader form for a device of `type` whose SIFT buffers can (`texels`)
// or cannot be read whole as texels of four words: eight queries on CPU
// devices, through texels where they can, one query elsewhere.
// CORVANE_GPU_MATCH_ONE_QUERY=1 asks for the one-query form on every device,
// CORVANE_GPU_MATCH_TEXELS=0 for storage-buffer reads in the eight-query form.
SiftMatchForm SiftMatcher_chooseForm(VkPhysicalDeviceType type, bool texels);

// Reads the environment once, through SiftMatcher_chooseForm.
bool SiftMatcher_create(gpuenv_Device* device, SiftMemory* memory, SiftMatcher** slot);
bool SiftMatcher_submitMatching(SiftMatcher* matcher, uint32_t a, uint32_t b);
bool SiftMatcher_submitGuidedMatching(SiftMatcher* matcher, uint32_t a, uint32_t b,
                                      const float* epipolar_matrix, const float* homography,
                                      int32_t mode, float squared_threshold);
bool SiftMatcher_submitSphereGuidedMatching(SiftMatcher* matcher, uint32_t a, uint32_t b,
                                            const float* essential, float cx_a, float cy_a,
                                            float width_a, float cx_b, float cy_b, float width_b,
                                            float epipolar_sine, float max_abs_sin_latitude);
void SiftMatcher_destroy(SiftMatcher** slot);
