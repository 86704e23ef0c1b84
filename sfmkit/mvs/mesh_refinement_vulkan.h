// The GPU side of the photometric mesh refinement.
//
// MeshRefinementVulkan owns a device context of the engine's GPU layer (one
// graphics+compute queue) and one command batch, the compute pipelines of
// the five compute shaders ("shaders/refine_*.spv"), the rasterisation pass
// (its render pass and graphics pipeline), the descriptor sets, the mesh,
// accumulator and uniform buffers, and the per-scale images (two view slots,
// slot 0 the reference and slot 1 the source, plus the work images shared by
// all pairs, all sized to the largest view of the scale).
//
// ComputeGradients runs, for every reference view and each of its neighbour
// views, six passes: rasterise both views (face vertex indices, barycentric
// weights and depth per pixel), turn both images into intensity and
// intensity gradient, warp the source intensity into the reference through
// the mesh (occluded and background pixels invalid), correlate square
// windows (ZNCC and its derivative by the warped intensity), gather the
// derivative over a Gaussian window, and scatter the derivative by a move
// along the face normal to the face's vertices with barycentric weights,
// as 32-bit fixed point with integer atomics.
//
// Every pass is one submission followed by a wait for the queue, so the host
// may rewrite any buffer, set or uniform block after a call returns. Every
// object creation, allocation, submission and wait is checked: a failure
// throws std::invalid_argument and no gradient is returned.
//
// The refinement needs "VK_KHR_fragment_shader_barycentric"; the context
// refuses a device without it. The compute-only set-up for tests skips the
// rasterisation (pipeline, render pass, framebuffers and the feature) and
// takes the raster images from the host instead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sfmkit/mvs/mesh_refinement.h"

namespace sfmkit::mvs {

// The device index that a `gpu_index` text asks for: its leading decimal
// integer, or -1 (choose automatically) when there is none, it leaves the
// 32-bit range or it is negative.
int ParseRefineGpuIndex(const std::string& gpu_index);

// The SPIR-V of one of the seven refinement shaders, by its full name
// ("shaders/refine_zncc.comp.spv"); throws "Missing embedded refine shader: "
// for any other name.
std::vector<uint32_t> FindRefineShader(const std::string& name);

class MeshRefinementVulkan : public RefinementGradientSource {
 public:
  // The work images of a scale, for reading back in tests.
  enum class WorkImage {
    kIntensity0,
    kGradient0,
    kIntensity1,
    kGradient1,
    kWarped,
    kSourceCoords,
    kValid,
    kScore,
    kDerivative,
    kGathered,
  };

  // The full set-up on the device that `options.gpu_index` selects.
  explicit MeshRefinementVulkan(const MeshRefinementOptions& options);
  // The compute pipelines only, on the device of that enumeration index,
  // without the barycentric feature.
  static std::unique_ptr<MeshRefinementVulkan> CreateComputeOnly(
      const MeshRefinementOptions& options, int device_index);
  ~MeshRefinementVulkan() override;

  MeshRefinementVulkan(const MeshRefinementVulkan&) = delete;
  MeshRefinementVulkan& operator=(const MeshRefinementVulkan&) = delete;

  void UploadMesh(const std::vector<Eigen::Vector3f>& positions,
                  const std::vector<uint32_t>& faces) override;
  void UploadPositions(const std::vector<Eigen::Vector3f>& positions) override;
  void PrepareScale(const std::vector<RefineView>& views) override;
  VertexGradients ComputeGradients(const std::vector<RefineView>& views,
                                   const std::vector<std::vector<int>>& neighbors) override;
  void ReleaseScale() override;

  // The passes of one pair (slot 0 reference, slot 1 source).
  void RasterizeView(const RefineView& view, int slot);
  void PrepareImage(const RefineView& view, int slot);
  void ReprojectSource(const RefineView& reference, const RefineView& source);
  void ComputeZncc(const RefineView& reference);
  void GatherGradient(const RefineView& reference);
  void ScatterGradient(const RefineView& reference, const RefineView& source);

  // Test access. Fills a slot's raster images from the host in place of
  // RasterizeView: per pixel of a width x height region four face-vertex
  // integers, two barycentric weights and one clip depth.
  void UploadRaster(int slot, int width, int height, const std::vector<uint32_t>& face_vertices,
                    const std::vector<float>& barycentrics, const std::vector<float>& depth);
  // The channels of a work image over a width x height region, row by row
  // (the valid mask's integers converted to floats).
  std::vector<float> DownloadWorkImage(WorkImage which, int width, int height);
  void ZeroAccumulators();
  // The raw accumulators: 4 gradient integers per vertex, then the score
  // sums, then the weight sums.
  std::vector<int32_t> DownloadAccumulators();

 private:
  struct Impl;
  MeshRefinementVulkan(const MeshRefinementOptions& options, int device_index, bool compute_only);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sfmkit::mvs
