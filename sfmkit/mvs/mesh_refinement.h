// Photometric mesh refinement.
//
// RefineMesh moves the vertices of a triangle mesh so that the images of a
// dense workspace agree better with each other where the mesh projects into
// them. It works coarse to fine over a schedule of image scales, running a
// fixed number of iterations at each. Every iteration asks a gradient source
// (the Vulkan context of mesh_refinement_vulkan.h in the product) for three
// values per vertex: the derivative of the zero-normalised cross-correlation
// of image pairs with respect to moving the surface along its normal, an
// accumulated weight and a mean correlation score. The CPU then moves every
// vertex by a photometric step along its normal, scaled by its mean edge
// length, plus a bilateral-smoothing step that weakens as the score rises; a
// flip guard damps steps that would turn or shrink faces, and a tangential
// relaxation evens out the spacing every few iterations. The face list never
// changes.
//
// A gradient source must provide, in the order RefineMesh calls them:
//   UploadMesh(positions, faces)  once, before the first scale;
//   PrepareScale(views)           at the start of every scale;
//   ComputeGradients(views, nbrs) once per iteration, from the positions
//                                 uploaded last;
//   UploadPositions(positions)    after every iteration;
//   ReleaseScale()                at the end of every scale, after the
//                                 device has gone idle.
// Positions are x, y, z per vertex (32-bit floats), faces three vertex
// indices per face. Every failure is thrown and ends the refinement.
//
// All per-vertex arithmetic is single precision.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/mvs/image.h"
#include "sfmkit/util/ply.h"

namespace sfmkit::mvs {

struct MeshRefinementOptions {
  // Image scale factors, processed in order.
  std::vector<double> scale_schedule = {0.25, 0.5, 1.0};
  int iters_per_scale = 5;
  // Half side of the correlation and gathering windows, in pixels.
  int patch_radius = 4;
  // Gaussian sigma of the gradient gathering, in pixels.
  double gather_sigma = 2.0;
  // Source images compared with every reference image.
  int num_neighbors = 4;
  // Added to both window variances of the correlation; windows whose
  // variance is below 4 times it are textureless.
  double noise_variance = 3.5e-05;
  // Pixels seen more obliquely than this cosine contribute nothing.
  double min_grazing_cos = 0.2;
  // Bound of the per-pixel normal derivative.
  double scal_max = 16.0;
  // Step factor (tau).
  double step_relax = 0.7;
  // Photometric step per unit of normalised gradient, in mean edge lengths.
  double photo_trust = 0.2;
  // Longest regularisation step, in mean edge lengths.
  double reg_trust = 0.15;
  double reg_weight = 1.0;
  // Accumulated weight a vertex needs for a photometric value of its own.
  double min_vertex_weight = 1.0;
  int smooth_iters = 2;
  double smooth_lambda = 0.5;
  // Smoothed photometric values of smaller magnitude give no step.
  double deadzone_s0 = 0.15;
  // Bounds of the score-dependent regularisation factor.
  double reg_floor = 0.07;
  double reg_cap = 0.7;
  // A face whose normal turns below this cosine, or whose area falls below
  // the ratio, is damped by the flip guard.
  double flip_cos_max = 0.70710678;
  int flip_guard_passes = 3;
  double min_face_area_ratio = 0.1;
  double tangential_relax_lambda = 0.2;
  // Relax after every this-many iterations; 0 never.
  int tangential_relax_every = 5;
  // Fixed-point scales of the GPU's gradient and score accumulators.
  double grad_scale = 256.0;
  double score_scale = 4096.0;
  // Vulkan device: a device index, or a negative or non-numeric text to
  // choose the discrete GPU automatically.
  std::string gpu_index = "-1";
  // Accepted on the command line; nothing reads it.
  bool refine_log_diagnostics = true;

  // Throws std::invalid_argument at the first invalid field.
  void Check() const;
  // Logs the main settings at info level.
  void Print() const;
};

// One image at one scale, as the GPU passes see it.
struct RefineView {
  const Image* image = nullptr;  // the rescaled image with its bitmap
  int width = 0;
  int height = 0;
  // World to Vulkan clip space (x, y in [-1, 1], pixel rows downward, depth
  // 0 at the near plane and 1 at the far plane) and its inverse; both
  // column-major.
  std::array<float, 16> mvp{};
  std::array<float, 16> inv_mvp{};
  std::array<float, 9> R{};  // row-major, world to camera
  std::array<float, 3> T{};
  std::array<float, 3> center{};  // -R^T T
  float fx = 0.0f;
  float fy = 0.0f;
};

// The view of `image` for a mesh inside the box [box_min, box_max]: the near
// and far planes enclose the box as seen from the camera.
RefineView MakeRefineView(const Image& image, const Eigen::Vector3f& box_min,
                          const Eigen::Vector3f& box_max);

// The general inverse of a column-major 4 x 4 matrix (by cofactors); no
// test for singularity.
std::array<float, 16> InvertMatrix4(const std::array<float, 16>& m);

// Per view the indices of the `num_neighbors` other views whose optical axes
// agree best with its own, best first.
std::vector<std::vector<int>> SelectViewNeighbors(const std::vector<RefineView>& views,
                                                  int num_neighbors);

// Per-vertex values of one gradient evaluation.
struct VertexGradients {
  std::vector<Eigen::Vector3f> gradient;
  std::vector<float> weight;
  std::vector<float> score;
};

// What RefineMesh needs of the GPU (see the contract above).
class RefinementGradientSource {
 public:
  virtual ~RefinementGradientSource() = default;
  virtual void UploadMesh(const std::vector<Eigen::Vector3f>& positions,
                          const std::vector<uint32_t>& faces) = 0;
  virtual void UploadPositions(const std::vector<Eigen::Vector3f>& positions) = 0;
  virtual void PrepareScale(const std::vector<RefineView>& views) = 0;
  virtual VertexGradients ComputeGradients(const std::vector<RefineView>& views,
                                           const std::vector<std::vector<int>>& neighbors) = 0;
  // Waits for the device to go idle and frees the scale's resources.
  virtual void ReleaseScale() = 0;
};

using GradientSourceFactory =
    std::function<std::unique_ptr<RefinementGradientSource>(const MeshRefinementOptions&)>;

// The refined copy of `mesh` (same faces; vertex colours from the last
// scores, red for 0 to green for 1) against the images, each with its
// bitmap. Runs on the Vulkan context; throws std::invalid_argument for
// invalid options, an empty mesh or any GPU failure.
PlyMesh RefineMesh(const PlyMesh& mesh, const std::vector<Image>& images,
                   const MeshRefinementOptions& options);
// The same with another gradient source, made once the set-up is done.
PlyMesh RefineMesh(const PlyMesh& mesh, const std::vector<Image>& images,
                   const MeshRefinementOptions& options, const GradientSourceFactory& make_source);

// Reads every image's file as a three-channel bitmap, resized to the
// image's recorded size where the file differs, and hands it to the image.
// Throws "Failed to read image: <path>" for a file that cannot be read.
void LoadRefinementBitmaps(std::vector<Image>* images);

// The CPU steps of one iteration, over positions x, faces (three indices
// each) and the one-ring lists of BuildVertexAdjacency.
using Positions = std::vector<Eigen::Vector3f>;
using Adjacency = std::vector<std::vector<uint32_t>>;

// One-ring neighbours, each once, in order of first appearance over the
// faces (for face (a, b, c): b to a, a to b, c to b, b to c, a to c, c to a).
Adjacency BuildVertexAdjacency(size_t num_vertices, const std::vector<uint32_t>& faces);
// 1 for both ends of every edge that exactly one face uses, else 0.
std::vector<uint8_t> FindBoundaryVertices(size_t num_vertices, const std::vector<uint32_t>& faces);
// The mean distance to the one-ring neighbours; 0 without neighbours.
std::vector<float> ComputeMeanEdgeLengths(const Positions& x, const Adjacency& adjacency);
// Area-weighted normals, normalised where their length is above 1e-20.
Positions ComputeVertexNormals(const Positions& x, const std::vector<uint32_t>& faces);
// Bilateral targets: the neighbours' mean offset weighted by distance
// (sigma = the median edge length) and by normal agreement.
Positions ComputeBilateralTargets(const Positions& x, const Adjacency& adjacency,
                                  const std::vector<uint32_t>& faces);
// Jacobi passes of (W_i a_i + sum lambda W_j a_j) / (W_i + sum lambda W_j).
std::vector<float> SmoothVertexField(const std::vector<float>& values,
                                     const std::vector<float>& weights, const Adjacency& adjacency,
                                     int passes, float lambda);
// Per vertex the factor of its update after the flip guard's passes.
std::vector<float> ComputeFlipGuardScales(const Positions& x, const Positions& updates,
                                          const std::vector<uint32_t>& faces,
                                          const MeshRefinementOptions& options);
// Moves every interior vertex with neighbours by lambda times the
// tangential part of the offset to its neighbours' mean.
void RelaxTangentially(Positions* x, const Adjacency& adjacency,
                       const std::vector<uint8_t>& boundary, const std::vector<uint32_t>& faces,
                       float lambda);
// The step factor of iteration k (from 0) of a scale.
float RefineStepFactor(int k, int iters_per_scale, double step_relax);

}  // namespace sfmkit::mvs
